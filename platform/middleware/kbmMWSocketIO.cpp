#include "kbmMWSocketIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kbmMWStreamFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void RaiseConnectionFailed(int error) {
  throw EkbmMWTransportError(std::string("Connection failed: ") + std::strerror(error));
}

// Waits until the socket can be read (POLLIN) or written (POLLOUT), or raises when the deadline
// passes first.
void WaitFor(int fd, short events, const TkbmMWSocketDeadline& deadline) {
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        throw EkbmMWTransportError("Frame not complete within its deadline");
      waitMs = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready > 0)
      return;
    if (ready < 0 && errno != EINTR)
      RaiseConnectionFailed(errno);
  }
}

}  // namespace

bool kbmMWReceiveExactly(int fd, std::span<std::uint8_t> data, const TkbmMWSocketDeadline& deadline,
                         bool atFrameStart, std::uint32_t* crc) {
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::recv(fd, data.data() + got, data.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      if (crc != nullptr)
        *crc = kbmMWCRC32(*crc, data.subspan(got, static_cast<std::size_t>(n)));
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 && got == 0 && atFrameStart)
      return false;
    if (n == 0)
      throw EkbmMWTransportError("Frame truncated: the peer closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      WaitFor(fd, POLLIN, deadline);
    else if (errno != EINTR)
      RaiseConnectionFailed(errno);
  }
  return true;
}

void kbmMWSendAll(int fd, std::span<const std::span<const std::uint8_t>> parts,
                  const TkbmMWSocketDeadline& deadline) {
  std::vector<iovec> left;
  left.reserve(parts.size());
  for (const auto part : parts)
    if (!part.empty())
      left.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  std::size_t first = 0;  // the first part not yet sent whole
  while (first < left.size()) {
    msghdr message{};
    message.msg_iov = left.data() + first;
    message.msg_iovlen = std::min<std::size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        WaitFor(fd, POLLOUT, deadline);
      else if (errno != EINTR)
        RaiseConnectionFailed(errno);
      continue;
    }
    // Drops what went from the front.
    auto sent = static_cast<std::size_t>(n);
    while (first < left.size() && sent >= left[first].iov_len)
      sent -= left[first++].iov_len;
    if (sent > 0) {
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + sent;
      left[first].iov_len -= sent;
    }
  }
}
