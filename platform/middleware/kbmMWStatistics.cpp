/*
 * Each served request is counted under a lock into up to three totals, chosen by Groups:
 * server-wide, per service name and per transport name. Readers get copies taken under the same
 * lock, so a copy never mixes the counts of two requests.
 */
#include "kbmMWStatistics.h"

namespace {
void Add(TkbmMWStatCounters& c, bool failed, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  ++c.Requests;
  if (failed)
    ++c.Errors;
  c.BytesIn += bytesIn;
  c.BytesOut += bytesOut;
}
}  // namespace

void TkbmMWWinPerfMonStats::Register() {
  std::lock_guard lock(FLock);
  FRegistered = true;
}

bool TkbmMWWinPerfMonStats::Registered() const {
  std::lock_guard lock(FLock);
  return FRegistered;
}

void TkbmMWWinPerfMonStats::CountRequest(const std::string& service, const std::string& transport,
                                         bool failed, std::uint64_t bytesIn,
                                         std::uint64_t bytesOut) {
  std::lock_guard lock(FLock);
  if (Groups.contains(mwsgServer))
    Add(FServer, failed, bytesIn, bytesOut);
  if (Groups.contains(mwsgServices))
    Add(FServices[service], failed, bytesIn, bytesOut);
  if (Groups.contains(mwsgTransports))
    Add(FTransports[transport], failed, bytesIn, bytesOut);
}

TkbmMWStatCounters TkbmMWWinPerfMonStats::ServerCounters() const {
  std::lock_guard lock(FLock);
  return FServer;
}

TkbmMWStatCounters TkbmMWWinPerfMonStats::ServiceCounters(const std::string& service) const {
  std::lock_guard lock(FLock);
  const auto it = FServices.find(service);
  // A name that was never counted reads as all-zero counters rather than failing, and the lookup
  // adds no entry.
  return it == FServices.end() ? TkbmMWStatCounters{} : it->second;
}

TkbmMWStatCounters TkbmMWWinPerfMonStats::TransportCounters(const std::string& transport) const {
  std::lock_guard lock(FLock);
  const auto it = FTransports.find(transport);
  return it == FTransports.end() ? TkbmMWStatCounters{} : it->second;
}
