// A storm of loopback connections, as on a test machine busy with other work (library
// tw_testprocess): connections to a listener of its own, opened and closed many times a second,
// each holding a port of the ephemeral range for its short life. Bounded in time and rate; it
// stops by itself, or when the object goes away.
//
//   testsupport::LoopbackStorm storm({.Held = 500, .PerSecond = 2000});
//   ... start servers meanwhile ...
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace testsupport {

struct StormOptions {
  int Held = 500;                   // connections open at once
  int PerSecond = 2000;             // connections opened (and as many closed) a second
  int Threads = 4;                  // threads that open and close them
  std::chrono::seconds Limit{300};  // the storm ends by itself after this
};

class LoopbackStorm {
 public:
  explicit LoopbackStorm(const StormOptions& options);
  LoopbackStorm(const LoopbackStorm&) = delete;
  LoopbackStorm& operator=(const LoopbackStorm&) = delete;
  ~LoopbackStorm();  // stops it and closes every connection

  // Connections opened, and attempts that failed, so far.
  long Opened() const { return FOpened.load(); }
  long Failed() const { return FFailed.load(); }
  // Connections open now.
  long Open() const { return FOpen.load(); }

 private:
  void Accept();
  void Churn(int held, int perSecond);

  StormOptions FOptions;
  int FListener = -1;
  int FPort = 0;
  std::chrono::steady_clock::time_point FEnd;
  std::atomic<bool> FStop{false};
  std::atomic<long> FOpened{0};
  std::atomic<long> FFailed{0};
  std::atomic<long> FOpen{0};
  std::vector<std::thread> FThreads;  // started and joined by the owner only
};

}  // namespace testsupport
