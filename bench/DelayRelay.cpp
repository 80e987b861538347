#include "DelayRelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SysUtils.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

[[noreturn]] void Fail(const std::string& what) {
  throw Exception("delay relay: " + what + ": " + std::strerror(errno));
}

}  // namespace

// One direction of a link: what was read from From waits in Pending until it is due on To.
struct DelayRelay::Direction {
  int From = -1;
  int To = -1;
  std::chrono::microseconds Delay{0};
  // Lock guards Pending and Ended; the reading thread adds, the writing thread takes.
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::pair<Clock::time_point, std::vector<char>>> Pending;
  bool Ended = false;
  std::thread Reader;
  std::thread Writer;
};

struct DelayRelay::Link {
  int Client = -1;
  int Target = -1;
  Direction Up;    // client to target
  Direction Down;  // target to client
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
    links = std::move(FLinks);
  }
  for (auto& link : links) {
    ::shutdown(link->Client, SHUT_RDWR);
    ::shutdown(link->Target, SHUT_RDWR);
    for (Direction* d : {&link->Up, &link->Down}) {
      d->Reader.join();
      d->Writer.join();
    }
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
        if (client >= 0)
          ::close(client);
        return;
      }
    }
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
  link->Up.From = client;
  link->Up.To = target;
  link->Down.From = target;
  link->Down.To = client;
  for (Direction* d : {&link->Up, &link->Down}) {
    d->Delay = FDelay;
    d->Reader = std::thread([d] { Read(*d); });
    d->Writer = std::thread([d] { Write(*d); });
  }
  std::lock_guard lock(FLock);
  FLinks.push_back(std::move(link));
}

void DelayRelay::Read(Direction& direction) {
  for (;;) {
    std::vector<char> data(64 * 1024);
    const ssize_t got = ::recv(direction.From, data.data(), data.size(), 0);
    std::lock_guard lock(direction.Lock);
    if (got <= 0) {
      direction.Ended = true;
      direction.Changed.notify_all();
      return;
    }
    data.resize(static_cast<std::size_t>(got));
    direction.Pending.emplace_back(Clock::now() + direction.Delay, std::move(data));
    direction.Changed.notify_all();
  }
}

void DelayRelay::Write(Direction& direction) {
  std::unique_lock lock(direction.Lock);
  for (;;) {
    direction.Changed.wait(lock, [&] { return direction.Ended || !direction.Pending.empty(); });
    if (direction.Pending.empty()) {
      ::shutdown(direction.To, SHUT_WR);
      return;
    }
    auto [due, data] = std::move(direction.Pending.front());
    direction.Pending.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(direction.To, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<std::size_t>(n);
    }
    lock.lock();
    if (sent < data.size()) {
      // The other side is gone: drop what is left and let the reader end.
      direction.Pending.clear();
      ::shutdown(direction.From, SHUT_RD);
    }
  }
}

}  // namespace bench
