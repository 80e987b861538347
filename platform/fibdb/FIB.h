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
  // Whether the error comes from the attachment's own outdated description of a stored
  // procedure: one it used before was dropped (or dropped and created anew) since. Firebird 3
  // keeps that description for the attachment's life, so every statement on the procedure
  // fails there ("procedure id N is not defined") while a new attachment finds the procedure as
  // the database now has it, or says that it does not know it.
  bool StaleMetadata() const noexcept;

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
