/*
 * Accepts connections on a loopback port the system chooses, opens a matching connection to the
 * target port for each, and runs two Pump threads per pair, one per direction, each holding
 * received chunks until they are due. The accept thread adds links under FLock; the destructor
 * sets FStopping under the same lock, shuts the listener to wake accept, joins that thread, then
 * takes the links and shuts down, joins and closes each pair. A link's sockets are closed only
 * after both of its pumps have ended.
 */
#include "DelayRelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "SysUtils.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 leaves the choice of port to the system when bound.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void NoDelay(int fd) {
  // Turns Nagle's algorithm off so a chunk leaves at its due time instead of waiting to be merged
  // with later data.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

[[noreturn]] void Fail(const std::string& what) {
  // errno is read here, so this must be called straight after the failing system call.
  throw Exception("delay relay: " + what + ": " + std::strerror(errno));
}

}  // namespace

struct DelayRelay::Link {
  int Client = -1;
  int Target = -1;
  std::thread Up;    // client to target
  std::thread Down;  // target to client
};

DelayRelay::DelayRelay(int targetPort, std::chrono::microseconds oneWayDelay)
    : FTargetPort(targetPort), FDelay(oneWayDelay) {
  FListener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FListener < 0)
    Fail("socket");
  sockaddr_in address = Loopback(0);
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListener, 128) != 0)
    Fail("listen");
  socklen_t length = sizeof address;
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

DelayRelay::~DelayRelay() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  ::shutdown(FListener, SHUT_RDWR);
  FAcceptThread.join();
  ::close(FListener);
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard lock(FLock);
    // The accept thread has ended by now, so no link can be added after the move.
    links = std::move(FLinks);
  }
  for (auto& link : links) {
    ::shutdown(link->Client, SHUT_RDWR);
    ::shutdown(link->Target, SHUT_RDWR);
    link->Up.join();
    link->Down.join();
    ::close(link->Client);
    ::close(link->Target);
  }
}

void DelayRelay::AcceptLoop() {
  for (;;) {
    const int client = ::accept(FListener, nullptr, nullptr);
    {
      std::lock_guard lock(FLock);
      if (FStopping) {
        // A connection accepted while stopping is closed instead of relayed.
        if (client >= 0)
          ::close(client);
        return;
      }
    }
    // A failed accept is retried.
    if (client < 0)
      continue;
    StartLink(client);
  }
}

void DelayRelay::StartLink(int client) {
  const int target = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(FTargetPort);
  if (target < 0 ||
      ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // When the target cannot be reached, the client is closed at once, so it sees its connection
    // end.
    if (target >= 0)
      ::close(target);
    ::close(client);
    return;
  }
  NoDelay(client);
  NoDelay(target);
  auto link = std::make_unique<Link>();
  link->Client = client;
  link->Target = target;
  // The threads get copies of the descriptors and the delay, not this, so the static Pump never
  // touches the relay.
  link->Up = std::thread([client, target, delay = FDelay] { Pump(client, target, delay); });
  link->Down = std::thread([client, target, delay = FDelay] { Pump(target, client, delay); });
  std::lock_guard lock(FLock);
  FLinks.push_back(std::move(link));
}

// One thread per direction reads what arrives, stamps it with the time it is due and writes it
// then, waiting for whichever comes first: new data or the next due time.
void DelayRelay::Pump(int from, int to, std::chrono::microseconds delay) {
  std::deque<std::pair<Clock::time_point, std::vector<char>>> pending;
  std::vector<char> buffer(256 * 1024);
  bool reading = true;
  for (;;) {
    const auto now = Clock::now();
    // Sends every chunk already due, each one whole before the next.
    while (!pending.empty() && pending.front().first <= now) {
      const std::vector<char>& data = pending.front().second;
      for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          // The other side is gone: so is this direction.
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
      pending.pop_front();
    }
    // Once the source has ended and nothing is pending, the half-close passes the end on to the
    // other side.
    if (!reading && pending.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (!pending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(pending.front().first -
                                                                             Clock::now());
      // A due time already past waits zero; due in 1.5 ms gives tv_sec 0 and tv_nsec 1500000.
      const long long ns = std::max<long long>(0, left.count());
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    pollfd readable{from, POLLIN, 0};
    // After the source ends, nfds is 0, so ppoll only sleeps until the next due time; with nothing
    // pending, a null timeout waits for data alone.
    const int ready = ::ppoll(&readable, reading ? 1 : 0, timeout, nullptr);
    if (ready > 0 && readable.revents != 0) {
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      // End of data or an error stops reading; each chunk is due at its arrival plus delay, so one
      // arriving at t with 500 µs leaves at t + 500 µs.
      if (got <= 0)
        reading = false;
      else
        pending.emplace_back(Clock::now() + delay,
                             std::vector<char>(buffer.begin(), buffer.begin() + got));
    }
  }
}

}  // namespace bench
