// In-process counters of the middleware server: requests, failed requests and bytes, per
// service and per transport, under an identifier ("MainStatistic").
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Classes.h"

enum TkbmMWStatGroup {
  mwsgServer,
  mwsgServices,
  mwsgTransports,
  mwsgConnectionPools,
  mwsgDatasetCache,
};
using TkbmMWStatGroups = std::set<TkbmMWStatGroup>;

// The one entry under which requests for services that are not registered are counted.
inline constexpr const char* kbmMWUnknownServiceStatistics = "(unknown service)";

struct TkbmMWStatCounters {
  std::uint64_t Requests = 0;
  std::uint64_t Errors = 0;
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  friend bool operator==(const TkbmMWStatCounters&, const TkbmMWStatCounters&) = default;
};

class TkbmMWWinPerfMonStats : public TComponent {
 public:
  explicit TkbmMWWinPerfMonStats(TComponent* AOwner) : TComponent(AOwner) {}

  TkbmMWStatGroups Groups{mwsgServer, mwsgServices, mwsgTransports};
  std::string Identifier = "MainStatistic";

  // Called by the server when it becomes active: the counters are published from then on.
  void Register();
  bool Registered() const;

  // Counts one request served for a service through a transport. The server names only
  // registered services, and kbmMWUnknownServiceStatistics for all others.
  void CountRequest(const std::string& service, const std::string& transport, bool failed,
                    std::uint64_t bytesIn, std::uint64_t bytesOut);

  TkbmMWStatCounters ServerCounters() const;
  TkbmMWStatCounters ServiceCounters(const std::string& service) const;
  TkbmMWStatCounters TransportCounters(const std::string& transport) const;

 private:
  // FLock guards everything below; request threads count, any thread reads.
  mutable std::mutex FLock;
  bool FRegistered = false;
  TkbmMWStatCounters FServer;
  std::map<std::string, TkbmMWStatCounters> FServices;
  std::map<std::string, TkbmMWStatCounters> FTransports;
};
