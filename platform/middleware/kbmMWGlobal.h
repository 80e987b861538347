// Types shared by the middleware's server, services, transports and clients.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "SysUtils.h"

// Failures of the middleware itself (registration, transports, service lookup).
class EkbmMWException : public Exception {
 public:
  using Exception::Exception;
};

// Service flags, read from the service class when it is registered.
enum TkbmMWServiceFlag {
  mwsfListed,          // the service is listed to clients
  mwsfRunRequireAuth,  // the service's own authentication must grant mwapExecute before a request
  mwsfStateful,        // the service keeps state between requests
  mwsfPersistent,      // instances are never collected
};
using TkbmMWServiceFlags = std::set<TkbmMWServiceFlag>;

// Access rights a service or query authentication grants to a client.
enum TkbmMWAccessPermission {
  mwapRead,
  mwapWrite,
  mwapExecute,
  mwapDelete,
  mwapInsert,
  mwapModify,
  mwapAdmin,
};
using TkbmMWAccessPermissions = std::set<TkbmMWAccessPermission>;

// How text travels; the only conversion of this system is the fixed one (UTF-8 as is).
enum TkbmMWStringConversion { mwscFixed, mwscAnsi, mwscUnicode };

enum TkbmMWTransportStateOption { mwtsoNone };
using TkbmMWTransportStateOptions = std::set<TkbmMWTransportStateOption>;

// Where a transport reports connections it closed because the peer broke the protocol.
// Unset: standard error.
using TkbmMWLogEvent = std::function<void(const std::string& Text)>;

// Message of a request that needs a connection and cannot get or keep one.
inline constexpr const char* kbmMWConnectionLost = "Connection lost.";
inline constexpr const char* kbmMWNotAuthenticated = "Not authenticated";
