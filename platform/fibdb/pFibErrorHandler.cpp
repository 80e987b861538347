#include "pFibErrorHandler.h"

#include <ibase.h>
#include <iberror.h>

#include <mutex>

namespace {

// The one error handler of the process. Guarded by HandlerLock(), which is also held while the
// handler's event runs, so that the handler cannot go away during a call; recursive because the
// event may itself use the database.
TpFibErrorHandler* gHandler = nullptr;

std::recursive_mutex& HandlerLock() {
  static std::recursive_mutex lock;
  return lock;
}

bool IsLostConnectionCode(std::intptr_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
      return true;
    default:
      return false;
  }
}

}  // namespace

TpFibErrorHandler::TpFibErrorHandler(TComponent* AOwner) : TComponent(AOwner) {
  const std::lock_guard guard(HandlerLock());
  if (gHandler != nullptr)
    throw EFIBClientError("Only one error handler may exist in a process");
  gHandler = this;
}

TpFibErrorHandler::~TpFibErrorHandler() {
  const std::lock_guard guard(HandlerLock());
  if (gHandler == this)
    gHandler = nullptr;
}

TKindIBError TpFibErrorHandler::KindOf(const EFIBError& error, bool onEstablishedConnection) {
  const auto& codes = error.ErrorCodes();
  if (codes.empty())
    return keOther;
  if (onEstablishedConnection)
    for (std::intptr_t code : codes)
      if (IsLostConnectionCode(code))
        return keLostConnect;
  for (std::intptr_t code : codes) {
    switch (code) {
      case isc_except:
      case isc_except2:
        return keException;
      case isc_foreign_key:
        return keForeignKey;
      case isc_unique_key_violation:
      case isc_no_dup:
        return keUniqueViolation;
      case isc_check_constraint:
        return keCheck;
      case isc_login:
      case isc_no_priv:
        return keSecurity;
      default:
        break;
    }
  }
  return keOther;
}

namespace fib_detail {

bool NotifyErrorHandler(TObject* sender, EFIBError& error, TKindIBError kind) {
  const std::lock_guard guard(HandlerLock());
  bool doRaise = true;
  if (gHandler != nullptr && gHandler->OnFIBErrorEvent)
    gHandler->OnFIBErrorEvent(sender, error, kind, doRaise);
  return doRaise;
}

}  // namespace fib_detail
