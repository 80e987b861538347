/*
 * Socket reads and writes use non-blocking calls (MSG_DONTWAIT) and turn to poll only on EAGAIN.
 * ReceiveExactly first drains the bytes the reader kept. It then reads either into its buffer,
 * when less than a buffer's worth is still missing, or straight into the destination. kbmMWSendAll
 * hands every part to sendmsg together and moves past whatever each call took. Both share WaitFor
 * for deadlines and interruption.
 */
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
// passes first, or when interruptFd (when given) becomes readable.
void WaitFor(int fd, short events, const TkbmMWSocketDeadline& deadline, int interruptFd = -1) {
  for (;;) {
    // Without a deadline, -1 lets poll wait without limit. With one, each poll waits at most 60 s
    // and the loop works out again what is left: 90 s left waits 60 s, then 30 s.
    int waitMs = -1;
    if (deadline) {
      // Rounding up means 0.4 ms left becomes a 1 ms wait instead of raising before the deadline
      // has really passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        throw EkbmMWTransportError("Frame not complete within its deadline");
      waitMs = static_cast<int>(std::min<long long>(left, 60000));
    }
    // The second entry is ignored when interruptFd is -1, because poll is then given a count of
    // one.
    pollfd p[2]{{fd, events, 0}, {interruptFd, POLLIN, 0}};
    const int ready = ::poll(p, interruptFd >= 0 ? 2 : 1, waitMs);
    // The interrupt is checked before the socket, so it wins when both are ready. With one entry
    // polled, p[1].revents keeps its initial 0.
    if (ready > 0 && (p[1].revents & POLLIN) != 0)
      throw EkbmMWTransportError("The wait was interrupted");
    if (ready > 0)
      return;
    // A time-out (ready 0) and EINTR loop back, and the deadline check above then raises once time
    // is up.
    if (ready < 0 && errno != EINTR)
      RaiseConnectionFailed(errno);
  }
}

}  // namespace

bool kbmMWReceiveExactly(int fd, std::span<std::uint8_t> data, const TkbmMWSocketDeadline& deadline,
                         bool atFrameStart, std::uint32_t* crc) {
  // A zero-sized buffer is never larger than what is missing, so every read goes straight into
  // data and nothing is kept between calls.
  return TkbmMWSocketReader(fd, 0).ReceiveExactly(data, deadline, atFrameStart, crc);
}

TkbmMWSocketReader::TkbmMWSocketReader(int fd, std::size_t bufferSize)
    : FFd(fd), FBuffer(bufferSize) {}

std::size_t TkbmMWSocketReader::TakeKept(std::span<std::uint8_t> data) {
  const std::size_t count = std::min(Kept(), data.size());
  if (count > 0)
    std::memcpy(data.data(), FBuffer.data() + FStart, count);
  FStart += count;
  return count;
}

bool TkbmMWSocketReader::ReceiveExactly(std::span<std::uint8_t> data,
                                        const TkbmMWSocketDeadline& deadline, bool atFrameStart,
                                        std::uint32_t* crc) {
  std::size_t got = TakeKept(data);
  if (crc != nullptr && got > 0)
    *crc = kbmMWCRC32(*crc, data.first(got));
  while (got < data.size()) {
    const std::size_t left = data.size() - got;
    // With a 4096-byte buffer and 10 bytes missing, up to 4096 bytes are read into the buffer, 10
    // are copied out, and the rest stay kept for the next call.
    const bool throughBuffer = left < FBuffer.size();
    const ssize_t n = throughBuffer ? ::recv(FFd, FBuffer.data(), FBuffer.size(), MSG_DONTWAIT)
                                    : ::recv(FFd, data.data() + got, left, MSG_DONTWAIT);
    if (n > 0) {
      std::size_t arrived = static_cast<std::size_t>(n);
      if (throughBuffer) {
        // Overwriting the buffer loses nothing here: the loop only runs once TakeKept has emptied
        // it.
        FStart = 0;
        FEnd = arrived;
        arrived = TakeKept(data.subspan(got));
      }
      if (crc != nullptr)
        *crc = kbmMWCRC32(*crc, data.subspan(got, arrived));
      got += arrived;
      continue;
    }
    // The clean end is reported only when nothing for this frame has arrived, not even from kept
    // bytes.
    if (n == 0 && got == 0 && atFrameStart)
      return false;
    if (n == 0)
      throw EkbmMWTransportError("Frame truncated: the peer closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      WaitFor(FFd, POLLIN, deadline);
    else if (errno != EINTR)
      RaiseConnectionFailed(errno);
  }
  return true;
}

void kbmMWSendAll(int fd, std::span<const std::span<const std::uint8_t>> parts,
                  const TkbmMWSocketDeadline& deadline, int interruptFd) {
  std::vector<iovec> left;
  left.reserve(parts.size());
  // Empty parts are left out, so that every entry carries at least one byte.
  for (const auto part : parts)
    if (!part.empty())
      left.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  std::size_t first = 0;  // the first part not yet sent whole
  while (first < left.size()) {
    msghdr message{};
    message.msg_iov = left.data() + first;
    // At most IOV_MAX entries go per call; the rest go out on later passes of the loop.
    message.msg_iovlen = std::min<std::size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        WaitFor(fd, POLLOUT, deadline, interruptFd);
      else if (errno != EINTR)
        RaiseConnectionFailed(errno);
      continue;
    }
    // Drops what went from the front.
    auto sent = static_cast<std::size_t>(n);
    // With parts of 10 and 20 bytes and n = 15, the first entry is skipped and the second is
    // advanced by 5, leaving 15 of its bytes.
    while (first < left.size() && sent >= left[first].iov_len)
      sent -= left[first++].iov_len;
    if (sent > 0) {
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + sent;
      left[first].iov_len -= sent;
    }
  }
}
