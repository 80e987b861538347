// A storm of loopback connections beside a test run, until the seconds given have passed or
// SIGTERM / SIGINT comes; prints how many connections it opened and how many attempts failed.
//   tw_loopback_storm HELD PER_SECOND SECONDS
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "LoopbackStorm.h"

namespace {

volatile std::sig_atomic_t gStopRequested = 0;  // set by the signal handler only

void RequestStop(int) {
  gStopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tw_loopback_storm HELD PER_SECOND SECONDS\n";
    return 2;
  }
  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  const auto limit = std::chrono::seconds(std::stoi(argv[3]));
  const auto end = std::chrono::steady_clock::now() + limit;
  testsupport::LoopbackStorm storm(
      {.Held = std::stoi(argv[1]), .PerSecond = std::stoi(argv[2]), .Limit = limit});
  while (gStopRequested == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::cout << "storm: " << storm.Opened() << " connections opened, " << storm.Failed()
            << " attempts failed" << std::endl;
  return 0;
}
