/*
 * Holds a database error's SQL code together with its status-vector error codes, and answers
 * queries that search that list.
 */
#include "FIB.h"

#include <ibase.h>
#include <iberror.h>

#include <algorithm>

EFIBError::EFIBError(std::string message, int sqlCode, std::vector<std::intptr_t> errorCodes)
    : Exception(std::move(message)), FSQLCode(sqlCode), FErrorCodes(std::move(errorCodes)) {}

std::intptr_t EFIBError::IBErrorCode() const noexcept {
  return FErrorCodes.empty() ? 0 : FErrorCodes.front();
}

bool EFIBError::HasErrorCode(std::intptr_t code) const noexcept {
  return std::find(FErrorCodes.begin(), FErrorCodes.end(), code) != FErrorCodes.end();
}

// Searches the whole list, so a prcnotdef code found after other entries still counts.
bool EFIBError::StaleMetadata() const noexcept {
  return HasErrorCode(isc_prcnotdef);
}

EFIBClientError::EFIBClientError(std::string message) : EFIBError(std::move(message), 0, {}) {}
