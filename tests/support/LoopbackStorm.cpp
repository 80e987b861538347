/*
 * Runs a listener on a kernel-chosen loopback port with one thread that accepts and at once closes
 * each connection, and several threads that open connections to it at a steady pace, keep a
 * bounded number open and reset the oldest. The constructor starts the threads only after FPort is
 * known, because each churn thread reads it. The destructor sets FStop and joins every thread
 * before it closes the listener. The three counters are atomics that all threads share and the
 * owner may read at any time.
 */
#include "LoopbackStorm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "TestProcess.h"

namespace testsupport {

namespace {

// Closes with a reset: the port is free at once instead of waiting a minute in TIME_WAIT.
void Abort(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

}  // namespace

LoopbackStorm::LoopbackStorm(const StormOptions& options)
    : FOptions(options), FEnd(std::chrono::steady_clock::now() + options.Limit) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose the port; getsockname then reads back the one it chose into
  // address.
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (FListener < 0 ||
      bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListener, 4096) != 0 ||
      getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = std::strerror(errno);
    if (FListener >= 0)
      close(FListener);
    throw std::runtime_error("the storm cannot listen: " + error);
  }
  FPort = ntohs(address.sin_port);
  FThreads.emplace_back([this] { Accept(); });
  // Each churn thread takes an equal share. With the defaults of 500 held, 2000 a second and 4
  // threads, each thread holds 125 and opens 500 a second, one every 2000 microseconds.
  const int threads = std::max(1, FOptions.Threads);
  for (int i = 0; i < threads; ++i)
    FThreads.emplace_back([this, threads] {
      Churn(FOptions.Held / threads, std::max(1, FOptions.PerSecond / threads));
    });
}

LoopbackStorm::~LoopbackStorm() {
  FStop = true;
  for (std::thread& thread : FThreads)
    thread.join();
  close(FListener);
}

void LoopbackStorm::Accept() {
  while (!FStop) {
    pollfd ready{FListener, POLLIN, 0};
    // The 100 ms timeout lets the loop see FStop soon after the destructor sets it, even when no
    // connection arrives.
    if (poll(&ready, 1, 100) <= 0)
      continue;
    const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      close(fd);
  }
}

void LoopbackStorm::Churn(int held, int perSecond) {
  using Clock = std::chrono::steady_clock;
  const auto gap = std::chrono::microseconds(1000000 / perSecond);
  const sockaddr_in address = LoopbackAddress(FPort);
  std::deque<int> open;
  auto next = Clock::now();
  while (!FStop && Clock::now() < FEnd) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      open.push_back(fd);
      ++FOpened;
      ++FOpen;
    } else {
      if (fd >= 0)
        close(fd);
      ++FFailed;
    }
    while (static_cast<int>(open.size()) > held) {
      Abort(open.front());
      open.pop_front();
      --FOpen;
    }
    // The schedule is absolute, so the time spent in connect does not lengthen the gap. A thread
    // that falls behind opens its next connections without sleeping until it catches up.
    next += gap;
    std::this_thread::sleep_until(next);
  }
  for (const int fd : open)
    Abort(fd);
  // The counter is lowered once for all the connections still held at the end, after each has been
  // reset.
  FOpen -= static_cast<long>(open.size());
}

}  // namespace testsupport
