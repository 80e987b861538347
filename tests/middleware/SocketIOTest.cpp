// Frame reads and writes over real loopback TCP connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "RandomBytes.h"
#include "kbmMWSocketIO.h"
#include "kbmMWStreamFormat.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using testsupport::RandomBytes;

// Long enough for a loaded machine; only a broken build waits this out.
constexpr auto kPatience = 60s;

int Check(int result, const char* what) {
  if (result < 0)
    throw std::system_error(errno, std::generic_category(), what);
  return result;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : FFd(fd) {}
  Socket(Socket&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(FFd, other.FFd);
    return *this;
  }
  ~Socket() { Close(); }
  int Fd() const { return FFd; }
  void Close() {
    if (FFd >= 0)
      ::close(std::exchange(FFd, -1));
  }

 private:
  int FFd = -1;
};

void SetInt(int fd, int level, int option, int value) {
  Check(::setsockopt(fd, level, option, &value, sizeof value), "setsockopt");
}

// A connected pair: `near` connected to a listener on 127.0.0.1 at a port the system chose,
// `far` accepted from it. Buffer sizes are set before the connection exists, so that the
// window the two agree on is the small one too.
struct Pair {
  Socket near;
  Socket far;
};

Pair Connect(int nearSendBuffer = 0, int farReceiveBuffer = 0) {
  Socket listener(Check(::socket(AF_INET, SOCK_STREAM, 0), "socket"));
  if (farReceiveBuffer > 0)
    SetInt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, farReceiveBuffer);  // the accepted one inherits
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  Check(::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
  Check(::listen(listener.Fd(), 1), "listen");
  socklen_t length = sizeof address;
  Check(::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&address), &length),
        "getsockname");

  Pair pair;
  pair.near = Socket(Check(::socket(AF_INET, SOCK_STREAM, 0), "socket"));
  if (nearSendBuffer > 0)
    SetInt(pair.near.Fd(), SOL_SOCKET, SO_SNDBUF, nearSendBuffer);
  Check(::connect(pair.near.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address),
        "connect");
  pair.far = Socket(Check(::accept(listener.Fd(), nullptr, nullptr), "accept"));
  return pair;
}

// Closes the socket with a reset instead of the orderly end of the stream.
void Reset(Socket& socket) {
  const linger abort{1, 0};
  Check(::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), "SO_LINGER");
  socket.Close();
}

void SendRaw(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    Check(static_cast<int>(n), "send");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Polls for a condition the other side brings about, up to kPatience. Only how strongly a test
// exercises the code depends on it, never whether it passes.
template <class Condition>
bool WaitUntil(Condition condition) {
  const auto until = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > until)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0;
}

int Queued(int fd, unsigned long request) {
  int bytes = 0;
  Check(::ioctl(fd, request, &bytes), "ioctl");
  return bytes;
}

// Where two buffers first differ, for a readable failure on megabytes.
std::string FirstDifference(const Bytes& got, const Bytes& expected) {
  if (got.size() != expected.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(expected.size());
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin());
  if (at == got.end())
    return "";
  return "first difference at byte " + std::to_string(at - got.begin());
}

std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EkbmMWTransportError& e) {
    return e.Message();
  }
  return "(no failure)";
}

// ---- kbmMWSendAll against a slow reader ----

struct LayoutCase {
  const char* label;
  std::vector<std::size_t> sizes;
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
  *out << c.label;
}

class SendAllTest : public ::testing::TestWithParam<LayoutCase> {};

// The reader takes the bytes in odd slices and, before each, lets the writer run into a full
// socket so that it resumes from every kind of place in its parts: inside one, at the end of
// one, across an empty one. What arrives is every part in order, nothing lost, repeated or
// added, and the CRC-32 carried over the slices is that of the whole.
TEST_P(SendAllTest, SlowReaderGetsEveryPartInOrder) {
  std::vector<Bytes> parts;
  Bytes expected;
  unsigned seed = 1;
  for (const std::size_t size : GetParam().sizes) {
    parts.push_back(RandomBytes(size, seed++));
    expected.insert(expected.end(), parts.back().begin(), parts.back().end());
  }
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());

  Pair pair = Connect(16 * 1024, 16 * 1024);
  std::atomic<bool> sent{false};
  std::atomic<int> stalls{0};
  Bytes received(expected.size());
  std::uint32_t crc = 0;
  bool moreAfterTheEnd = true;
  std::exception_ptr readerFailure;
  std::thread reader([&] {
    try {
      const std::size_t slices[] = {1, 7, 4093, 512, 65537, 3, 16384};
      const auto deadline = Clock::now() + kPatience;
      std::size_t at = 0;
      for (std::size_t i = 0; at < received.size(); ++i) {
        if (WaitUntil([&] { return sent || !Writable(pair.near.Fd()); }) && !sent)
          ++stalls;
        const std::size_t n = std::min(slices[i % std::size(slices)], received.size() - at);
        kbmMWReceiveExactly(pair.far.Fd(), std::span(received).subspan(at, n), deadline, at == 0,
                            &crc);
        at += n;
      }
      std::uint8_t extra = 0;
      moreAfterTheEnd = kbmMWReceiveExactly(pair.far.Fd(), std::span(&extra, 1), deadline, true);
    } catch (...) {
      readerFailure = std::current_exception();
    }
  });
  try {
    kbmMWSendAll(pair.near.Fd(), spans, Clock::now() + kPatience);
  } catch (const EkbmMWTransportError& e) {
    ADD_FAILURE() << "kbmMWSendAll raised: " << e.Message();
  }
  sent = true;
  ::shutdown(pair.near.Fd(), SHUT_WR);
  reader.join();
  if (readerFailure)
    std::rethrow_exception(readerFailure);

  EXPECT_EQ(FirstDifference(received, expected), "");
  EXPECT_FALSE(moreAfterTheEnd) << "bytes after the last part";
  EXPECT_EQ(crc, kbmMWCRC32(expected));
  if (expected.size() > (1u << 20)) {
    EXPECT_GT(stalls, 0) << "the writer never met a full socket";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SendAllTest,
    ::testing::Values(LayoutCase{"LargeWithEmptyBetween",
                                 {3 * 1024 * 1024 + 1, 0, 2 * 1024 * 1024 + 3, 17}},
                      LayoutCase{"EmptyAtBothEnds", {0, 0, 1024 * 1024 + 5, 1, 0, 700 * 1024, 0}},
                      // More parts than one system call takes.
                      LayoutCase{"ThousandsOfSmallParts",
                                 [] {
                                   std::vector<std::size_t> sizes;
                                   for (std::size_t i = 0; i < 3000; ++i)
                                     sizes.push_back(i * 37 % 1500);
                                   return sizes;
                                 }()},
                      LayoutCase{"NothingAtAll", {0, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

// Writing to a connection the peer has closed or reset raises instead of the process being
// killed by SIGPIPE.
TEST(SendAllErrorTest, PeerGoneRaisesInsteadOfSignalling) {
  struct sigaction previous {};
  struct sigaction fallBack {};
  fallBack.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &fallBack, &previous), 0);
  const Bytes chunk = RandomBytes(64 * 1024, 3);
  const std::span<const std::uint8_t> parts[] = {chunk};
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Pair pair = Connect();
    if (reset)
      Reset(pair.far);
    else
      pair.far.Close();
    std::string failure;
    for (int attempt = 0; attempt < 100 && failure.empty(); ++attempt) {
      try {
        kbmMWSendAll(pair.near.Fd(), parts, Clock::now() + kPatience);
      } catch (const EkbmMWTransportError& e) {
        failure = e.Message();
      }
      // Lets the peer's answer to what was just sent arrive before the next attempt.
      pollfd p{pair.near.Fd(), 0, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    }
    EXPECT_NE(failure.find("Connection failed"), std::string::npos) << failure;
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SendAllErrorTest, DeadlinePassesWhileThePeerDoesNotRead) {
  Pair pair = Connect(16 * 1024, 16 * 1024);
  const Bytes payload(8 * 1024 * 1024, 0x5A);
  const std::span<const std::uint8_t> parts[] = {payload};
  const auto deadline = Clock::now() + 200ms;
  EXPECT_EQ(FailureOf([&] { kbmMWSendAll(pair.near.Fd(), parts, deadline); }),
            "Frame not complete within its deadline");
  EXPECT_GE(Clock::now(), deadline);
}

// ---- kbmMWReceiveExactly ----

// How the peer ends the connection after sending some of the 8 bytes asked for.
TEST(ReceiveExactlyTest, PeerEndingTheConnection) {
  struct Case {
    const char* label;
    std::size_t sent;
    bool reset;
    bool atFrameStart;
    const char* failure;  // nullptr: returns false
  } cases[] = {
      {"closed between frames", 0, false, true, nullptr},
      {"closed before the rest of a frame", 0, false, false, "truncated"},
      {"closed inside the bytes at a frame start", 3, false, true, "truncated"},
      {"closed inside the bytes of the rest", 7, false, false, "truncated"},
      {"reset between frames", 0, true, true, "Connection failed"},
      {"reset inside the bytes", 3, true, false, "Connection failed"},
  };
  for (const auto& c : cases)
    for (const bool withDeadline : {false, true})
      for (const std::size_t buffer : {std::size_t{0}, std::size_t{4096}}) {
        SCOPED_TRACE(std::string(c.label) + (withDeadline ? ", with a deadline" : "") +
                     (buffer > 0 ? ", through a read buffer" : ""));
        Pair pair = Connect();
        const Bytes bytes = RandomBytes(c.sent, 5);
        SendRaw(pair.near.Fd(), bytes);
        if (c.reset) {
          // Lets the bytes reach the other side first, so that they do not race the reset.
          WaitUntil([&] { return Queued(pair.near.Fd(), TIOCOUTQ) == 0; });
          Reset(pair.near);
        } else {
          pair.near.Close();
        }
        const TkbmMWSocketDeadline deadline =
            withDeadline ? TkbmMWSocketDeadline(Clock::now() + kPatience) : std::nullopt;
        Bytes data(8, 0xEE);
        TkbmMWSocketReader reader(pair.far.Fd(), buffer);
        if (c.failure == nullptr) {
          EXPECT_FALSE(reader.ReceiveExactly(data, deadline, c.atFrameStart));
        } else {
          const std::string failure =
              FailureOf([&] { reader.ReceiveExactly(data, deadline, c.atFrameStart); });
          EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        }
        if (!c.reset) {
          EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()))
              << "the bytes that came";
        }
      }
}

TEST(ReceiveExactlyTest, DeadlinePassesBeforeTheBytesAreComplete) {
  for (const std::size_t sent : {0, 5}) {
    SCOPED_TRACE(sent);
    Pair pair = Connect();
    SendRaw(pair.near.Fd(), RandomBytes(sent, 6));
    Bytes data(8);
    const auto deadline = Clock::now() + 200ms;
    EXPECT_EQ(FailureOf([&] { kbmMWReceiveExactly(pair.far.Fd(), data, deadline, true); }),
              "Frame not complete within its deadline");
    EXPECT_GE(Clock::now(), deadline);
  }
}

// Bytes that come in pieces, each sent only once the reader has taken everything before it,
// are read whole by one call, with the CRC-32 carried over the pieces.
TEST(ReceiveExactlyTest, BytesArrivingInPiecesAreReadWhole) {
  Pair pair = Connect();
  const Bytes expected = RandomBytes(1 + 5 + 1000 + 70000, 7);
  const std::size_t pieceEnds[] = {1, 6, 1006, expected.size()};
  std::exception_ptr writerFailure;
  std::thread writer([&] {
    try {
      std::size_t from = 0;
      for (const std::size_t to : pieceEnds) {
        SendRaw(pair.near.Fd(), std::span(expected).subspan(from, to - from));
        from = to;
        WaitUntil([&] {
          return Queued(pair.near.Fd(), TIOCOUTQ) == 0 && Queued(pair.far.Fd(), FIONREAD) == 0;
        });
      }
    } catch (...) {
      writerFailure = std::current_exception();
    }
  });
  Bytes data(expected.size());
  std::uint32_t crc = 0;
  bool complete = false;
  try {
    complete = kbmMWReceiveExactly(pair.far.Fd(), data, Clock::now() + kPatience, true, &crc);
  } catch (...) {
    writer.join();
    throw;
  }
  writer.join();
  if (writerFailure)
    std::rethrow_exception(writerFailure);
  EXPECT_TRUE(complete);
  EXPECT_EQ(FirstDifference(data, expected), "");
  EXPECT_EQ(crc, kbmMWCRC32(expected));
}

// ---- TkbmMWSocketReader ----

// Two short frames sent in one write: the first read, of one byte, takes both from the socket,
// and the reads of their pieces that follow come from what it kept, the CRC-32 carried over
// them; at the end of the bytes, the peer's close between frames is seen as before.
TEST(SocketReaderTest, ShortFramesComeFromTheSocketInOneRead) {
  Pair pair = Connect();
  const Bytes bytes = RandomBytes(4 + 106 + 4 + 4 + 40 + 4, 8);
  SendRaw(pair.near.Fd(), bytes);
  ASSERT_TRUE(WaitUntil([&] { return Queued(pair.far.Fd(), FIONREAD) == int(bytes.size()); }));
  TkbmMWSocketReader reader(pair.far.Fd(), 4096);
  const std::size_t pieces[] = {1, 3, 106, 4, 1, 3, 40, 4};
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    SCOPED_TRACE("piece at " + std::to_string(at));
    Bytes data(piece);
    std::uint32_t crc = 0;
    ASSERT_TRUE(reader.ReceiveExactly(data, std::nullopt, at == 0, &crc));
    const Bytes expected(bytes.begin() + at, bytes.begin() + at + piece);
    EXPECT_EQ(FirstDifference(data, expected), "");
    EXPECT_EQ(crc, kbmMWCRC32(expected));
    at += piece;
    EXPECT_EQ(Queued(pair.far.Fd(), FIONREAD), 0) << "bytes left in the socket";
    EXPECT_EQ(reader.Kept(), bytes.size() - at);
  }
  pair.near.Close();
  Bytes next(1);
  EXPECT_FALSE(reader.ReceiveExactly(next, std::nullopt, true));
}

// A read of at least the buffer's size takes the kept bytes and then exactly what it still
// needs straight from the socket: the checksum behind it stays there for the next read.
TEST(SocketReaderTest, LongReadsTakeOnlyTheirOwnBytesFromTheSocket) {
  Pair pair = Connect();
  const Bytes bytes = RandomBytes(4 + 70000 + 4, 9);
  SendRaw(pair.near.Fd(), bytes);
  ASSERT_TRUE(WaitUntil([&] { return Queued(pair.far.Fd(), FIONREAD) == int(bytes.size()); }));
  TkbmMWSocketReader reader(pair.far.Fd(), 4096);
  Bytes header(4);
  ASSERT_TRUE(reader.ReceiveExactly(header, std::nullopt, true));
  EXPECT_EQ(reader.Kept(), 4096u - 4u);
  Bytes body(70000);
  std::uint32_t crc = 0;
  ASSERT_TRUE(reader.ReceiveExactly(body, Clock::now() + kPatience, false, &crc));
  const Bytes expectedBody(bytes.begin() + 4, bytes.end() - 4);
  EXPECT_EQ(FirstDifference(body, expectedBody), "");
  EXPECT_EQ(crc, kbmMWCRC32(expectedBody));
  EXPECT_EQ(reader.Kept(), 0u);
  EXPECT_EQ(Queued(pair.far.Fd(), FIONREAD), 4);
  Bytes trailer(4);
  ASSERT_TRUE(reader.ReceiveExactly(trailer, Clock::now() + kPatience, false));
  EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), bytes.end() - 4));
}

}  // namespace
