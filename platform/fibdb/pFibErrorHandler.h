// The process's database error handler: sees every database error of the process before it is
// raised, on whichever thread meets it, and may suppress it.
#pragma once

#include <functional>

#include "Classes.h"
#include "FIB.h"

// What kind of failure a database error is, from its Firebird error codes.
enum TKindIBError {
  keNoError,
  keException,        // a user exception raised by a stored procedure or trigger
  keForeignKey,       // a foreign key violation
  keLostConnect,      // an established connection broke (network failure, server gone, shutdown)
  keSecurity,         // login refused or a missing privilege
  keCheck,            // a check constraint violation
  keUniqueViolation,  // a primary or unique key violation
  keOther,
};

// At most one exists per process; creating a second one raises EFIBClientError. While it exists
// its OnFIBErrorEvent sees every EFIBError that a database component of the process raises
// (pooled connections included), except the errors this layer detects itself
// (EFIBClientError). Setting DoRaise to False suppresses the error: the operation that failed
// ends with EAbort carrying the same message instead, so nothing reports a failure as success.
// Events are delivered one at a time (a process-wide lock is held during the call).
class TpFibErrorHandler : public TComponent {
 public:
  explicit TpFibErrorHandler(TComponent* AOwner);
  ~TpFibErrorHandler() override;

  std::function<void(TObject* Sender, EFIBError& ErrorValue, TKindIBError KindIBError,
                     bool& DoRaise)>
      OnFIBErrorEvent;

  // The kind of a database error. Lost connections are only recognised where an established
  // connection broke (onEstablishedConnection); a connection that cannot be made is keOther.
  static TKindIBError KindOf(const EFIBError& error, bool onEstablishedConnection);
};

namespace fib_detail {
// Passes the error to the process's error handler, if there is one; returns its DoRaise.
bool NotifyErrorHandler(TObject* sender, EFIBError& error, TKindIBError kind);
}  // namespace fib_detail
