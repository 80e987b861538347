/*
 * Records failed logins per address in a bounded map under one lock and turns each address's
 * failure count into a delay on its queue of answers. It also decides when a summary is due, and
 * MakeRoom keeps the map within MaxAddresses before a new address is added.
 */
#include "kbmMWLoginGuard.h"

#include <algorithm>

#include "SysUtils.h"

TkbmMWLoginGuard::Verdict TkbmMWLoginGuard::Failed(const std::string& address,
                                                   Clock::time_point now,
                                                   const std::string& operation) {
  std::lock_guard lock(FLock);
  if (!FEntries.contains(address) && FEntries.size() >= MaxAddresses)
    MakeRoom(now);
  Entry& entry = FEntries[address];
  // A quiet spell of Forget resets the count and the queue. The unlogged count is not reset, so
  // the next summary still includes it.
  if (entry.Failures > 0 && now - entry.LastFailure >= Forget) {
    entry.Failures = 0;
    entry.NextAnswer = {};
  }
  ++entry.Failures;
  ++entry.Unlogged;
  entry.LastFailure = now;
  if (!operation.empty())
    entry.LastOperation = operation;

  Verdict verdict;
  const int delayed = entry.Failures - FreeFailures;
  if (delayed > 0) {
    // With the defaults, failures 6 to 10 wait 100, 200, 400, 800 and 1600 ms, and later ones wait
    // 2000; capping at 16 doublings keeps the shift from overflowing.
    const int doublings = std::min(delayed - 1, 16);
    const auto delay = std::min<std::chrono::milliseconds>(FirstDelay * (1 << doublings), MaxDelay);
    entry.NextAnswer = std::max(now, entry.NextAnswer) + delay;
    verdict.Delay = std::chrono::ceil<std::chrono::milliseconds>(entry.NextAnswer - now);
  }
  if (!entry.Logged || now - entry.LastLog >= LogInterval) {
    verdict.LogLine = Format("Failed logins from %s: %d since the last report, %d in a row",
                             address, entry.Unlogged, entry.Failures);
    if (!entry.LastOperation.empty())
      verdict.LogLine += "; the latest refused: " + entry.LastOperation;
    entry.LastOperation.clear();
    entry.Unlogged = 0;
    entry.LastLog = now;
    entry.Logged = true;
  }
  return verdict;
}

void TkbmMWLoginGuard::MakeRoom(Clock::time_point now) {
  std::erase_if(FEntries, [&](const auto& e) { return now - e.second.LastFailure >= Forget; });
  while (FEntries.size() >= MaxAddresses) {
    const auto quietest = std::min_element(
        FEntries.begin(), FEntries.end(),
        [](const auto& a, const auto& b) { return a.second.LastFailure < b.second.LastFailure; });
    FEntries.erase(quietest);
  }
}
