// Errors of the database layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

// A database error. The message is the Firebird client library's own text of the status vector
// (one line per entry, as the server and the client library word them), so that it can be shown
// or passed on unchanged.
class EFIBError : public Exception {
 public:
  EFIBError(std::string message, int sqlCode, std::vector<std::intptr_t> errorCodes);

  // The SQL code of the error (negative), 0 when the error has none.
  int SQLCode() const noexcept { return FSQLCode; }
  // The first Firebird error code of the status vector (isc_... / 335544xxx), 0 for errors that
  // this layer raises itself.
  std::intptr_t IBErrorCode() const noexcept;
  // Every Firebird error code of the status vector, in order.
  const std::vector<std::intptr_t>& ErrorCodes() const noexcept { return FErrorCodes; }
  bool HasErrorCode(std::intptr_t code) const noexcept;

 private:
  int FSQLCode;
  std::vector<std::intptr_t> FErrorCodes;
};

// An error that this layer detects itself, before anything reaches the client library (a
// setting refused, an operation that the component's state does not allow).
class EFIBClientError : public EFIBError {
 public:
  explicit EFIBClientError(std::string message);
};
