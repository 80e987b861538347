// Failed logins per peer address. After a few failures from one address, each further failure
// of that address is answered only after a delay that grows with every failure, up to a bound;
// other addresses are not affected. The delayed answers of one address form one queue across
// all its connections: each is due a delay after the one before it, so guessing over many
// parallel connections is no faster than over one. A summary per address goes to the log, at most
// once per interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class TkbmMWLoginGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Failures an address may make before its answers are delayed, the first delay (doubled
  // with each further failure) and the longest. Set before serving starts; tests change them.
  int FreeFailures = 5;
  std::chrono::milliseconds FirstDelay{100};
  std::chrono::milliseconds MaxDelay{2000};
  // An address without a failure for this long starts afresh.
  static constexpr std::chrono::minutes Forget{10};
  static constexpr std::chrono::seconds LogInterval{60};
  // Addresses remembered at most; beyond it the longest quiet ones are forgotten first.
  static constexpr std::size_t MaxAddresses = 4096;

  struct Verdict {
    std::chrono::milliseconds Delay{0};  // how long the failure's answer waits
    std::string LogLine;                 // a summary due for the log, or empty
  };

  // Records a failed login from the address at the time now. operation names what was refused
  // when it was not the login itself (a wrong token for a service's function, say); a summary
  // names the latest such operation.
  Verdict Failed(const std::string& address, Clock::time_point now,
                 const std::string& operation = {});

 private:
  struct Entry {
    int Failures = 0;  // since the address started afresh
    int Unlogged = 0;  // since its last summary
    Clock::time_point LastFailure{};
    Clock::time_point NextAnswer{};  // when the last delayed answer of the address is due
    Clock::time_point LastLog{};
    bool Logged = false;
    std::string LastOperation;  // the latest refused operation since the last summary
  };
  void MakeRoom(Clock::time_point now);

  // FLock guards FEntries; request threads of every connection record failures.
  std::mutex FLock;
  std::map<std::string, Entry> FEntries;
};
