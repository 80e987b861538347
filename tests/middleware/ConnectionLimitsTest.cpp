// The limits that keep connections from holding the server, over real loopback connections:
// peers that do not read their answers, connections that hold places in the connection cap,
// and a stop while such peers are connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "HostilePeerSupport.h"
#include "RandomBytes.h"
#include "SilentPeerSupport.h"
#include "kbmMWTCPIPIndyClientTransport.h"

namespace {

using namespace hostile;
using silent::SilentReader;
using Clock = std::chrono::steady_clock;

// An ECHO request of 6 MB of random bytes: its answer repeats them, and as they do not compress
// it is larger than what the sockets' buffers take.
const TBytes& LargeEchoFrame() {
  static const TBytes frame = [] {
    TkbmMWRequest request = EchoRequest("946");
    request.Args = {Variant(testsupport::RandomBytes(6 << 20, 1))};
    return kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(request), kZipped), true,
                            TkbmMWTransportLimits{});
  }();
  return frame;
}

// Peers that send one such request each and never read the answer, from 127.0.0.2 on; returns
// once the server has stopped reading all of them.
std::vector<std::unique_ptr<SilentReader>> SilentReaders(int port, int count) {
  std::vector<std::unique_ptr<SilentReader>> readers;
  for (int i = 0; i < count; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / kbmMWMaxConnectionsPerPeer);
    readers.push_back(std::make_unique<SilentReader>(port, from));
  }
  silent::SendUntilTheServerStopsReading(readers, LargeEchoFrame(), 1s, 1);
  return readers;
}

// The round trip of one request from the address, or nullopt when it was not answered.
std::optional<std::chrono::milliseconds> TimedEcho(int port, const std::string& from) {
  const auto start = Clock::now();
  RawConnection c(port, from);
  c.SendRequest(EchoRequest("946"), kZipped);
  const auto answer = c.ReadAnswer(kZipped);
  if (!answer || answer->Result != Variant("hello"))
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Requests of up to 8 MiB, as a file service of large blocks takes them: while the request
// memory was held through the write of an answer, each silent reader held a request's share
// (its size and twice the largest inflated request, about 22 MiB), and 3 of them took the whole
// budget.
TEST(AnswerDeadlineTest, PeersThatDoNotReadHoldNoRequestMemoryAndLoseTheirConnections) {
  InProcessServer s;
  s.transport.MaxRequestSize = 8u << 20;
  s.transport.AnswerDeadline = 8s;
  const int port = s.Start();
  const auto readers = SilentReaders(port, 6);
  for (int i = 0; i < 5; ++i) {
    const auto took = TimedEcho(port, "127.0.0.9");
    ASSERT_TRUE(took) << "request " << i << " not answered";
    EXPECT_LT(*took, 2s) << "request " << i;
  }
  for (const auto& r : readers)
    EXPECT_TRUE(r->ClosedByServer(kGenerous));
  EXPECT_TRUE(s.log.WaitFor("did not take their answer in time"));
  const auto lines = s.log.Lines();
  const auto logged = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("did not take their answer") != std::string::npos;
  });
  EXPECT_LT(logged, static_cast<long>(readers.size()))
      << "logged once per burst, not per connection";
}

TEST(FirstFrameDeadlineTest, AConnectionWithoutAFirstFrameIsClosedOneThatSentOneStays) {
  InProcessServer s;
  s.transport.FirstFrameDeadline = 500ms;
  const int port = s.Start();
  RawConnection silentOne(port);
  RawConnection served(port);
  served.SendRequest(EchoRequest("946"), kZipped);
  ASSERT_TRUE(served.ReadAnswer(kZipped));
  EXPECT_TRUE(silentOne.ClosedByServer());
  EXPECT_TRUE(s.log.WaitFor("no complete first frame"));
  // The one that sent a frame may stay idle past the first frame's deadline.
  served.SendRequest(EchoRequest("946"), kZipped);
  const auto answer = served.ReadAnswer(kZipped);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Result, Variant("hello"));
}

// A child server whose open-file limit gives a cap of 72 connections (200 files less those it
// keeps for itself).
constexpr int kFiles = 200;
constexpr int kCap = 72;

// Connections from 127.0.0.2 on, kbmMWMaxConnectionsPerPeer per address, until the cap is full.
std::vector<std::unique_ptr<RawConnection>> FillTheCap(int port, bool sendAFrame) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kCap; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / kbmMWMaxConnectionsPerPeer);
    held.push_back(std::make_unique<RawConnection>(port, from));
    if (sendAFrame) {
      held.back()->SendRequest(EchoRequest("946"), kZipped);
      EXPECT_TRUE(held.back()->ReadAnswer(kZipped)) << "connection " << i;
    }
  }
  return held;
}

TEST(ConnectionCapTest, ConnectionsThatSentNothingGiveTheirPlaceToANewcomerOldestFirst) {
  ChildServer server({"--files", std::to_string(kFiles)});
  const auto held = FillTheCap(server.Port, false);
  // The cap is full of connections that sent nothing: a newcomer is served at once.
  const auto took = TimedEcho(server.Port, "127.0.0.9");
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 2s);
  EXPECT_TRUE(held.front()->ClosedByServer());
  for (std::size_t i = 1; i < held.size(); ++i)
    EXPECT_FALSE(held[i]->Readable(0ms)) << "connection " << i;
  EXPECT_TRUE(testsupport::PollUntil([&] { return server.LogLinesWith("to make room") == 1; }));
}

TEST(ConnectionCapTest, ConnectionsIdleSinceTheirLastFrameGiveTheirPlaceOnlyAfterTheIdleTime) {
  constexpr auto kIdle = 3s;
  ChildServer server({"--files", std::to_string(kFiles), "--idle-ms", "3000"});
  const auto start = Clock::now();
  const auto held = FillTheCap(server.Port, true);
  // A newcomer is refused while the held connections are idle for less than the idle time.
  const bool refused = !TimedEcho(server.Port, "127.0.0.9");
  if (Clock::now() - start < kIdle) {
    EXPECT_TRUE(refused);
  }
  // Once it has passed, the one idle longest makes room.
  std::optional<std::chrono::milliseconds> took;
  ASSERT_TRUE(testsupport::PollUntil([&] {
    took = TimedEcho(server.Port, "127.0.0.9");
    return took.has_value();
  }));
  EXPECT_GE(Clock::now() - start, kIdle);
  EXPECT_LT(*took, 2s);
  EXPECT_TRUE(held.front()->ClosedByServer());
  for (std::size_t i = 1; i < held.size(); ++i)
    EXPECT_FALSE(held[i]->Readable(0ms)) << "connection " << i;
}

// A kiosk's client keeps its connection open between lookups; when the server gave that idle
// connection's place to a newcomer, the kiosk's next lookup goes out on a fresh connection and
// is answered.
TEST(ConnectionCapTest, AKioskWhoseIdleConnectionGaveItsPlaceIsAnsweredOnAFreshOne) {
  ChildServer server({"--files", std::to_string(kFiles), "--idle-ms", "500"});
  TkbmMWTCPIPIndyClientTransport kiosk(nullptr);
  kiosk.Port = server.Port;
  kiosk.StreamFormat = "ZIPPED";
  kiosk.VerifyTransfer = true;
  kiosk.MaxRetries = 21;  // as the kiosk has it
  const TBytes lookup = EncodeRequest(EchoRequest("946"));
  ASSERT_EQ(DecodeAnswer(kiosk.Request(lookup)).Result, Variant("hello"));
  const auto answered = Clock::now();
  // Once the kiosk's connection is idle for the idle time, the cap is filled with connections
  // that sent nothing, and one more takes the place of the one idle longest: the kiosk's.
  ASSERT_TRUE(testsupport::PollUntil([&] { return Clock::now() - answered > 600ms; }));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kCap; ++i)
    held.push_back(std::make_unique<RawConnection>(
        server.Port, "127.0.0." + std::to_string(2 + i / kbmMWMaxConnectionsPerPeer)));
  ASSERT_TRUE(testsupport::PollUntil([&] { return server.LogLinesWith("to make room") >= 1; }));
  held.clear();
  const auto answer = DecodeAnswer(kiosk.Request(lookup));
  EXPECT_EQ(answer.Result, Variant("hello"));
}

// A second transport of the in-process server, as the server core has one.
struct SecondTransport {
  explicit SecondTransport(InProcessServer& s) {
    transport.SetName("Second");
    transport.Bindings[0].IP = "127.0.0.1";
    transport.StreamFormat = "ZIPPED";
    transport.VerifyTransfer = true;
    transport.OnLog = s.log.Sink();
    transport.SetServer(&s.server);
  }
  ~SecondTransport() { transport.SetServer(nullptr); }
  int Port() const { return transport.BoundPort(0); }
  TkbmMWTCPIPIndyServerTransport transport{nullptr};
};

// Two transports with answers that their peers do not read: a stop ends those answers at once
// instead of waiting ShutdownWait for each transport in turn.
TEST(StopTest, AStopEndsAnswersThatWaitForTheirPeerAndTakesShutdownWaitInAll) {
  InProcessServer s;
  s.server.ShutdownWait = 5;
  SecondTransport second(s);
  s.transport.MaxRequestSize = second.transport.MaxRequestSize = 8u << 20;
  const int port = s.Start();
  const auto first = SilentReaders(port, 2);
  const auto other = SilentReaders(second.Port(), 2);
  const auto start = Clock::now();
  s.server.SetActive(false);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(s.server.ShutdownWait));
  for (const auto* readers : {&first, &other})
    for (const auto& r : *readers)
      EXPECT_TRUE(r->ClosedByServer(0ms));
}

// A request running on each of two transports: the stop waits for both together, ShutdownWait in
// all, not ShutdownWait for each transport in turn.
TEST(StopTest, RunningRequestsOfAllTransportsAreWaitedForTogether) {
  InProcessServer s;
  s.server.ShutdownWait = 3;
  SecondTransport second(s);
  Gate gate;
  Counter blocked;
  TEchoService::BlockGate = &gate;
  TEchoService::Blocked = &blocked;
  const int port = s.Start();
  TkbmMWRequest block = EchoRequest("946");
  block.Function = "BLOCK";
  RawConnection onFirst(port);
  RawConnection onSecond(second.Port());
  onFirst.SendRequest(block, kZipped);
  onSecond.SendRequest(block, kZipped);
  ASSERT_TRUE(blocked.WaitFor(2));
  // The blocked requests end once both transports have given up waiting for them (or, should
  // the stop wait for one transport after the other, once the test gives up on that).
  const auto stillRunning = [&] {
    const auto lines = s.log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("requests still running") != std::string::npos;
    });
  };
  std::thread opener([&] {
    testsupport::PollUntil([&] { return stillRunning() >= 2; },
                           std::chrono::seconds(4 * s.server.ShutdownWait));
    gate.Open();
  });
  const auto start = Clock::now();
  s.server.SetActive(false);
  const auto took = Clock::now() - start;
  opener.join();
  EXPECT_EQ(stillRunning(), 2);
  EXPECT_LT(took, std::chrono::seconds(2 * s.server.ShutdownWait));
  TEchoService::BlockGate = nullptr;
  TEchoService::Blocked = nullptr;
}

}  // namespace
