// Server and client transports over real loopback connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <thread>

#include "RandomBytes.h"
#include "TestServices.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWStatistics.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace {

using asio::ip::tcp;
using testsupport::RandomBytes;

struct Loopback {
  explicit Loopback(const std::string& format = "STANDARD", bool verify = true,
                    std::uint32_t maxRequestSize = kbmMWDefaultMaxRequestSize) {
    server.GarbageCollection = false;
    server.ShutdownWait = 5;
    server.RegisterServiceByName<TEchoService>("ECHO", false);
    transport.SetName("Main");
    transport.Bindings[0].IP = "127.0.0.1";
    transport.StreamFormat = format;
    transport.VerifyTransfer = verify;
    transport.MaxRequestSize = maxRequestSize;
    transport.OnLog = log.Sink();
    transport.SetServer(&server);
    // The transport is attached before the server is activated, so the port is already listening
    // when construction returns.
    server.SetActive(true);
  }
  // Reads the port again on each call. Tests that restart the server without setting
  // Bindings[0].Port must call this after the restart.
  int Port() const { return transport.BoundPort(0); }

  // Declared before server and transport, so it is destroyed after them. The transport's OnLog
  // sink captures this object's address and must not outlive it.
  LogCapture log;
  TkbmMWServer server{nullptr};
  TkbmMWTCPIPIndyServerTransport transport{nullptr};
};

// A client for the ECHO service, version 1.0. Its format and verification must match the server's
// port, as the FormatMismatchTest cases show.
struct Client {
  Client(int port, const std::string& format = "STANDARD", bool verify = true) {
    transport.Port = port;
    transport.StreamFormat = format;
    transport.VerifyTransfer = verify;
    transport.ConnectTimeout = 10;
    transport.RequestTimeout = 60;
    client.SetTransport(&transport);
    client.Username = "_resources_";
    client.Password = "946";
  }
  Variant Call(const std::string& func, TVariantArray args = {}) {
    return client.Request("ECHO", "1.0", func, args);
  }
  // Declared before client, so the client, which holds a pointer to this transport, is destroyed
  // first.
  TkbmMWTCPIPIndyClientTransport transport{nullptr};
  TkbmMWSimpleClient client{nullptr};
};

// Returns the message of an Exception thrown by the call. If nothing throws, it returns "(no
// failure)", so an EXPECT_EQ on a call that did not fail prints a readable mismatch. Exceptions of
// other types propagate.
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no failure)";
}

// One value of each kind the transport must carry: empty, null, both booleans, a 32-bit integer, a
// 64-bit integer beyond 32 bits (2^50), a double, a date-time, non-ASCII text, an empty string,
// bytes including 255, and a nested array holding a null.
const Variant kEveryType[] = {
    Variant(),
    Variant::Null(),
    Variant(true),
    Variant(false),
    Variant(std::int32_t{-123456}),
    Variant(std::int64_t{1} << 50),
    Variant(3.25),
    Variant(TDateTime{45000.5}),
    Variant("Прокатайте карту гостя"),
    Variant(""),
    Variant(TBytes{0, 1, 2, 255}),
    Variant(TVariantArray{Variant(1), Variant("two"), Variant(TVariantArray{Variant::Null()})}),
};

struct FormatCase {
  const char* format;
  bool verify;
};

// Test names show the case: the stream format and whether transfers are verified.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.format << (c.verify ? " verified" : " unverified");
}

// Runs once for each FormatCase given at the instantiation below.
class RoundTripTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RoundTripTest, EveryVariantTypeAndA5MBResultStream) {
  // The 5 MB photo goes to the server too, as the request's argument.
  Loopback server(GetParam().format, GetParam().verify, 8u << 20);
  // The client uses the same format and verification as the server, so every call here is expected
  // to succeed.
  Client client(server.Port(), GetParam().format, GetParam().verify);
  for (const Variant& value : kEveryType) {
    // The numeric VarType labels any failing ECHO, so the failure report shows which value broke.
    SCOPED_TRACE(static_cast<int>(value.VarType()));
    EXPECT_EQ(client.Call("ECHO", {value}), value);
  }
  EXPECT_EQ(client.Call("ARGS", TVariantArray(std::begin(kEveryType), std::end(kEveryType))),
            Variant(TVariantArray(std::begin(kEveryType), std::end(kEveryType))));
  // WHO joins username, password and token with "/". No token is set, so the answer ends in "/".
  EXPECT_EQ(client.Call("WHO"), Variant("_resources_/946/"));

  // 5 << 20 = 5,242,880 bytes, below the server's 8u << 20 = 8,388,608-byte request limit, so the
  // request carrying it is accepted.
  const TBytes photo = RandomBytes(5 << 20, 42);
  EXPECT_EQ(client.Call("STREAM", {Variant(photo)}), Variant("OK"));
  TMemoryStream& result = client.client.ResultStream();
  // The received result stream is positioned at its start, ready to read.
  EXPECT_EQ(result.Position(), 0);
  EXPECT_EQ(result.Bytes(), photo);
  // The next answer replaces the result stream.
  client.Call("ECHO", {Variant(1)});
  EXPECT_EQ(client.client.ResultStream().Size(), 0);

  // A service exception reaches the client as its message, and the following ECHO shows the
  // connection is still usable.
  EXPECT_EQ(FailureOf([&] { client.Call("FAIL"); }), "Failed on purpose");
  EXPECT_EQ(client.Call("ECHO", {Variant("after failure")}), Variant("after failure"));
  // Counts connections after all the calls above, including the failed one.
  EXPECT_EQ(server.transport.ConnectionCount(), 1);  // one connection carried everything
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTest,
                         ::testing::Values(FormatCase{"STANDARD", true}, FormatCase{"ZIPPED", true},
                                           FormatCase{"STANDARD", false},
                                           FormatCase{"ZIPPED", false}),
                         [](const auto& info) {
                           // Builds names such as "ZIPPED_Verified". Underscores are used here
                           // while PrintTo uses spaces, because parameterized test names may hold
                           // only letters, digits and underscores.
                           return std::string(info.param.format) +
                                  (info.param.verify ? "_Verified" : "_Unverified");
                         });

// The standard server cannot parse the zipped request. It logs "Malformed" and drops the
// connection, so the client sees "Connection lost.". A standard client afterwards shows the server
// kept running.
TEST(FormatMismatchTest, ZippedClientAgainstStandardServerFailsCleanly) {
  Loopback server("STANDARD");
  Client zipped(server.Port(), "ZIPPED");
  zipped.transport.MaxRetries = 1;
  EXPECT_EQ(FailureOf([&] { zipped.Call("ECHO", {Variant(1)}); }), "Connection lost.");
  EXPECT_TRUE(server.log.WaitFor("Malformed"));
  Client standard(server.Port(), "STANDARD");
  EXPECT_EQ(standard.Call("ECHO", {Variant(2)}), Variant(2));
}

TEST(FormatMismatchTest, StandardClientAgainstZippedServerFailsCleanly) {
  Loopback server("ZIPPED");
  Client standard(server.Port(), "STANDARD");
  int attempts = 0;
  // OnAttempt is called once per connection attempt. A count of one proves the format error is
  // reported without a retry.
  standard.transport.OnAttempt = [&](int) { ++attempts; };
  const std::string failure = FailureOf([&] { standard.Call("ECHO", {Variant(1)}); });
  EXPECT_EQ(failure,
            "The server answered in the stream format \"ZIPPED\"; this client uses \"STANDARD\": "
            "set the client's stream format to the one of the server's port");
  EXPECT_EQ(attempts, 1) << "the request is not sent again";
  Client zipped(server.Port(), "ZIPPED");
  EXPECT_EQ(zipped.Call("ECHO", {Variant(2)}), Variant(2));
}

// Raw bytes on a fresh connection: the server must close that connection and nothing else.
class MalformedInputTest : public ::testing::Test {
 protected:
  // Stops the server, sets a 1 << 20 = 1,048,576-byte limit on inflated payloads, and starts it
  // again so the limit takes effect.
  MalformedInputTest() {
    // Limits are taken when the transport starts listening.
    server.server.SetActive(false);
    server.transport.Limits.MaxInflatedSize = 1 << 20;
    server.server.SetActive(true);
  }

  // Sends the bytes and waits until the server closes the connection.
  void ExpectClosed(const TBytes& bytes, const std::string& reason) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(server.Port())));
    asio::write(socket, asio::buffer(bytes));
    // Ending the send side gives the server end-of-input right after the bytes, so a truncated
    // frame cannot leave it waiting for more.
    socket.shutdown(tcp::socket::shutdown_send);
    std::error_code ec;
    std::uint8_t byte;
    // Reading 0 bytes with eof shows the server closed the connection without answering.
    const std::size_t got = asio::read(socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ec, asio::error::eof);
    // An empty reason skips the log check. The "random bytes" case uses it.
    if (!reason.empty()) {
      EXPECT_TRUE(server.log.WaitFor(reason)) << reason;
    }
  }

  // Encodes with default limits. Passing crc = false leaves out the transfer check.
  static TBytes Frame(const TBytes& payload, bool crc = true) {
    return kbmMWEncodeFrame(payload, crc, TkbmMWTransportLimits{});
  }

  Loopback server{"ZIPPED", true};
};

TEST_F(MalformedInputTest, EachBadInputClosesOnlyItsConnection) {
  // A well-behaved client stays connected through all of it.
  Client good(server.Port(), "ZIPPED");
  EXPECT_EQ(good.Call("ECHO", {Variant(0)}), Variant(0));

  TkbmMWRequest request;
  request.Service = "ECHO";
  request.ServiceVersion = "1.0";
  request.Function = "ECHO";
  // A complete, well-formed frame for an ECHO request. The truncated and wrong-checksum cases are
  // cut or altered from it.
  const TBytes valid = Frame(EncodeRequest(request));
  TBytes wrongCrc = valid;
  wrongCrc.back() ^= 0xFF;
  // 16 << 20 = 16,777,216 zero bytes compress to a small frame but inflate to 16 times the 1 MiB
  // limit set in the fixture's constructor.
  const TBytes bomb =
      Frame(kbmMWEncodePayload(TBytes(16 << 20, 0), TkbmMWStreamFormatKind::Zipped));
  TBytes noise = RandomBytes(4096, 1);
  noise[0] = 0;  // a length under the limit, so the noise is read as a frame
  noise[1] = 0;

  struct Case {
    const char* label;
    TBytes bytes;
    const char* reason;
  } cases[] = {
      {"truncated header", TBytes{0, 0}, "truncated"},
      {"truncated payload", TBytes(valid.begin(), valid.begin() + 10), "truncated"},
      {"wrong checksum", wrongCrc, "checksum"},
      {"oversized length", TBytes{0xFF, 0xFF, 0xFF, 0xF0}, "exceeds"},
      {"zip bomb", bomb, "beyond the limit"},
      {"damaged zlib stream", Frame(TBytes{'Z', 1, 2, 3}), "Compressed message"},
      {"not a request", Frame(TBytes{'Q', 9, 9}), "Malformed"},
      {"random bytes", noise, ""},
  };
  // After each bad connection, the good client's call, echoing the case label, shows the server
  // still serves its other connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectClosed(c.bytes, c.reason);
    EXPECT_EQ(good.Call("ECHO", {Variant(c.label)}), Variant(c.label));
  }
  EXPECT_TRUE(server.server.Active());
}

TEST(RetryTest, NoServerFailsWithConnectionLostAfterEveryAttempt) {
  int port;
  {
    asio::io_context io;
    // Binding to port 0 gets a free port. Closing the acceptor at the end of this scope leaves
    // nothing listening there.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Client client(port);
  client.transport.MaxRetries = 2;
  std::vector<int> attempts;
  client.transport.OnAttempt = [&](int attempt) { attempts.push_back(attempt); };
  EXPECT_EQ(FailureOf([&] { client.Call("ECHO", {Variant(1)}); }), "Connection lost.");
  // Attempts are numbered from 0, so MaxRetries = 2 gives three attempts: 0, 1 and 2.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(client.transport.Active());
}

TEST(RetryTest, AServerComingUpBetweenAttemptsAnswers) {
  std::unique_ptr<Loopback> server;
  int port;
  {
    // Destroying this server frees its port. The client then starts with nothing listening there.
    Loopback first;
    port = first.Port();
  }  // stopped: nobody listens on the port now
  Client client(port);
  client.transport.MaxRetries = 2;
  client.transport.OnAttempt = [&](int attempt) {
    // At attempt 1 a new server is bound to the freed port, so a later connection attempt finds it
    // listening.
    if (attempt == 1) {
      server = std::make_unique<Loopback>();
      server->server.SetActive(false);
      server->transport.Bindings[0].Port = port;
      server->server.SetActive(true);
    }
  };
  EXPECT_EQ(client.Call("ECHO", {Variant("late")}), Variant("late"));
}

TEST(RetryTest, AnAnswerThatNeverComesTimesOut) {
  asio::io_context io;
  // This acceptor listens but never answers. Connections complete in the kernel backlog, and the
  // request waits until the 1-second RequestTimeout.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Client client(silent.local_endpoint().port());
  client.transport.RequestTimeout = 1;
  client.transport.MaxRetries = 1;
  std::vector<tcp::socket> accepted;
  client.transport.OnAttempt = [&](int attempt) {
    // Accepting at the retry takes the first connection out of the backlog. Keeping the socket in
    // accepted holds it open without replying.
    if (attempt > 0)
      accepted.push_back(silent.accept());  // the first connection is in the backlog
  };
  EXPECT_EQ(FailureOf([&] { client.Call("ECHO", {Variant(1)}); }), "Connection lost.");
}

TEST(ServerTransportTest, StoppingClosesThePortAndTheOpenConnections) {
  Loopback server;
  const int port = server.Port();
  Client client(port);
  client.transport.MaxRetries = 0;
  EXPECT_EQ(client.Call("ECHO", {Variant(1)}), Variant(1));
  // Deactivating the server stops listening and drops the open connection. With MaxRetries = 0,
  // the next call fails on its first attempt.
  server.server.SetActive(false);
  EXPECT_FALSE(server.transport.Listening());
  EXPECT_EQ(server.transport.ConnectionCount(), 0);
  EXPECT_EQ(FailureOf([&] { client.Call("ECHO", {Variant(2)}); }), "Connection lost.");
  // The restart reuses the same port, so the existing client reconnects without being changed.
  server.transport.Bindings[0].Port = port;
  server.server.SetActive(true);
  EXPECT_EQ(client.Call("ECHO", {Variant(3)}), Variant(3));
}

TEST(ServerTransportTest, StoppingLetsARunningRequestAnswer) {
  Loopback server;
  Gate gate;
  Counter blocked;
  TEchoService::BlockGate = &gate;
  TEchoService::Blocked = &blocked;
  Client client(server.Port());
  std::thread caller([&] { EXPECT_EQ(client.Call("BLOCK"), Variant("unblocked")); });
  // Waits until BLOCK is running inside the service, so the stop below begins while a request is
  // in progress.
  ASSERT_TRUE(blocked.WaitFor(1));
  std::thread opener([&] {
    // Opens the gate once the stop has begun: the listening port is gone by then.
    while (server.transport.Listening()) {
      std::this_thread::yield();
    }
    gate.Open();
  });
  // Must return only after the blocked request has answered. The caller thread checks that it
  // received "unblocked".
  server.server.SetActive(false);
  caller.join();
  opener.join();
}

// The server's end of the connection whose client end is local; -1 when this process has none.
int ServerEndOf(tcp::socket& client) {
  // The server's socket has the client's local port as its peer port, because both ends live in
  // this process.
  const tcp::endpoint clientEnd = client.local_endpoint();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for descriptors that are not connected sockets, so those are skipped. Only
    // IPv4 peers are matched.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientEnd.port() &&
        fd != client.native_handle())
      return fd;
  }
  return -1;
}

TEST(ServerTransportTest, AnswersLeaveWithoutWaitingForTheClientsAcknowledgement) {
  Loopback server;
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(server.Port())));
  // Waits until the server has accepted the connection, so its socket exists before the search.
  while (server.transport.ConnectionCount() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int served = ServerEndOf(client);
  ASSERT_GE(served, 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  // Reads TCP_NODELAY on the server's socket. A nonzero value means small writes are sent at once.
  ASSERT_EQ(::getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0) << "the answer's tail would wait for a delayed acknowledgement";
}

TEST(ServerTransportTest, APortInUseFailsActivation) {
  Loopback first;
  TkbmMWServer server(nullptr);
  server.GarbageCollection = false;
  TkbmMWTCPIPIndyServerTransport transport(nullptr);
  transport.Bindings[0] = TkbmMWBinding{"127.0.0.1", first.Port(), 0, 0};
  transport.SetServer(&server);
  // The port is already held by first, so activation throws and leaves both server and transport
  // inactive.
  EXPECT_THROW(server.SetActive(true), EkbmMWException);
  EXPECT_FALSE(server.Active());
  EXPECT_FALSE(transport.Listening());
}

TEST(ClientTransportTest, HostNameAndLocalPortRange) {
  Loopback server;
  Client byName(server.Port());
  byName.transport.Host = "localhost";
  EXPECT_EQ(byName.Call("ECHO", {Variant("by name")}), Variant("by name"));

  int freePort;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = probe.local_endpoint().port();
  }
  Client ranged(server.Port());
  // A range holding a single free port makes the client bind exactly that local port.
  ranged.transport.MinClientPort = freePort;
  ranged.transport.MaxClientPort = freePort;
  EXPECT_EQ(ranged.Call("ECHO", {Variant("ranged")}), Variant("ranged"));

  // A range whose only port is taken leaves no way to connect.
  asio::io_context io;
  // This acceptor holds its port while blocked tries to connect from it, so binding fails and the
  // call ends in "Connection lost.".
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Client blocked(server.Port());
  blocked.transport.MinClientPort = taken.local_endpoint().port();
  blocked.transport.MaxClientPort = taken.local_endpoint().port();
  EXPECT_EQ(FailureOf([&] { blocked.Call("ECHO", {Variant(1)}); }), "Connection lost.");
}

TEST(ClientTransportTest, EmptyHostReachesNoServer) {
  Loopback server;
  Client client(server.Port());
  // With an empty host the call fails. Setting the host again makes the same client object work.
  client.transport.Host = "";
  EXPECT_EQ(FailureOf([&] { client.Call("ECHO", {Variant(1)}); }), "Connection lost.");
  client.transport.Host = "127.0.0.1";
  EXPECT_EQ(client.Call("ECHO", {Variant(2)}), Variant(2));
}

TEST(StressTest, FiftyClientsTwoHundredRequestsEach) {
  Loopback server("ZIPPED");
  TkbmMWWinPerfMonStats stats(nullptr);
  server.server.SetStatistics(&stats);
  constexpr int kClients = 50;
  constexpr int kRequests = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      // Each thread has its own client and connection. Its texts "c:r" are unique, so an answer
      // meant for another request would count as a failure.
      Client client(server.Port(), "ZIPPED");
      for (int r = 0; r < kRequests; ++r) {
        const std::string text = std::to_string(c) + ":" + std::to_string(r);
        if (client.Call("ECHO", {Variant(text)}) != Variant(text))
          ++failures;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  // 50 × 200 = 10,000 requests are expected in the server's statistics, with no errors. An empty
  // log means the transport reported nothing under this load.
  EXPECT_EQ(stats.ServerCounters().Requests, std::uint64_t{kClients} * kRequests);
  EXPECT_EQ(stats.ServerCounters().Errors, 0u);
  EXPECT_TRUE(server.log.Lines().empty());
}

}  // namespace
