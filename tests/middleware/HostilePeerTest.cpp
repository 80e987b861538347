// The server and its TCP transport against hostile and broken peers, over real loopback
// connections: what a peer sends does not decide what the server keeps or allocates, caps and
// deadlines end connections that hold the server, and guessing the account is slowed for the
// guessing address only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "HostilePeerSupport.h"
#include "kbmMWStatistics.h"
#include "kbmMWStreamFormat.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace {

using namespace hostile;

TEST(StatisticsTest, OnlyRegisteredServicesHaveEntriesOthersShareOneBucket) {
  InProcessServer s;
  struct Case {
    const char* label;
    std::string service;
    std::string password;
    const char* countedAs;
  } cases[] = {
      {"registered, right account", "ECHO", "946", "ECHO"},
      {"registered in other letter case", "echo", "946", "ECHO"},
      {"registered, wrong account", "ECHO", "guess", "ECHO"},
      {"unknown, wrong account", "NO_SUCH_1", "guess", kbmMWUnknownServiceStatistics},
      {"unknown, right account", "NO_SUCH_2", "946", kbmMWUnknownServiceStatistics},
      {"large unknown name", std::string(30000, 'N'), "guess", kbmMWUnknownServiceStatistics},
  };
  std::map<std::string, std::uint64_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s.server.ProcessRequestMessage(&s.transport, EncodeRequest(EchoRequest(c.password, c.service)),
                                   "192.0.2.1");
    ++expected[c.countedAs];
    if (c.service != c.countedAs) {
      EXPECT_EQ(s.statistics.ServiceCounters(c.service), TkbmMWStatCounters{});
    }
  }
  for (const auto& [name, requests] : expected)
    EXPECT_EQ(s.statistics.ServiceCounters(name).Requests, requests) << name;
  EXPECT_EQ(s.statistics.ServerCounters().Requests, std::size(cases));
}

TEST(LoginGuardTest, DelaysGrowPerAddressUpToTheBoundAndSummariesAreRateLimited) {
  TkbmMWLoginGuard guard;
  const auto t0 = TkbmMWLoginGuard::Clock::time_point{} + 1h;
  // failure number of 10.0.0.1 -> its delay in ms; another address fails once in between.
  // Each failure comes when the answer to the one before has gone, as over one connection.
  const std::pair<int, int> schedule[] = {{1, 0},   {5, 0},     {6, 100},   {7, 200},
                                          {8, 400}, {10, 1600}, {11, 2000}, {30, 2000}};
  int made = 0;
  auto now = t0;
  for (const auto& [failure, delayMs] : schedule) {
    TkbmMWLoginGuard::Verdict verdict;
    while (made < failure) {
      verdict = guard.Failed("10.0.0.1", now);
      now += verdict.Delay + 1ms;
      ++made;
    }
    EXPECT_EQ(verdict.Delay, std::chrono::milliseconds(delayMs)) << "failure " << failure;
    EXPECT_EQ(guard.Failed("10.0.1." + std::to_string(failure), t0).Delay, 0ms)
        << "other address at failure " << failure;
  }
  // The first failure of an address is logged; the next summary comes an interval later and
  // counts what happened in between.
  TkbmMWLoginGuard fresh;
  EXPECT_NE(fresh.Failed("10.0.0.3", t0).LogLine.find("10.0.0.3"), std::string::npos);
  EXPECT_EQ(fresh.Failed("10.0.0.3", t0 + 1s).LogLine, "");
  EXPECT_EQ(fresh.Failed("10.0.0.3", t0 + 2s).LogLine, "");
  const std::string summary = fresh.Failed("10.0.0.3", t0 + fresh.LogInterval + 3s).LogLine;
  EXPECT_NE(summary.find(": 3 since the last report, 4 in a row"), std::string::npos) << summary;
  // Long quiet: the address starts afresh.
  for (int i = 0; i < 20; ++i)
    fresh.Failed("10.0.0.4", t0);
  EXPECT_EQ(fresh.Failed("10.0.0.4", t0 + fresh.Forget).Delay, 0ms);
}

TEST(LoginGuardTest, FailuresArrivingTogetherQueueBehindEachOther) {
  TkbmMWLoginGuard guard;
  guard.FreeFailures = 1;
  const auto t0 = TkbmMWLoginGuard::Clock::time_point{} + 1h;
  // Failures of one address at the same moment, as from parallel connections: each answer is
  // due its delay after the one before it, not after the moment of its own failure.
  const int expectedMs[] = {0, 100, 300, 700, 1500, 3100, 5100};
  for (const int delayMs : expectedMs)
    EXPECT_EQ(guard.Failed("10.0.0.1", t0).Delay, std::chrono::milliseconds(delayMs));
  // Past the queue's end, the next failure waits its own delay only.
  EXPECT_EQ(guard.Failed("10.0.0.1", t0 + 1min).Delay, 2000ms);
  // Another address has a queue of its own.
  EXPECT_EQ(guard.Failed("10.0.0.2", t0).Delay, 0ms);
}

TEST(LoginGuardTest, ParallelGuessesFromOneAddressAreNoFasterThanOneConnection) {
  InProcessServer s;
  // Every failure is delayed by the same step, so one connection guesses once a step.
  constexpr auto step = 25ms;
  s.server.LoginGuard().FreeFailures = 0;
  s.server.LoginGuard().FirstDelay = step;
  s.server.LoginGuard().MaxDelay = step;
  const int port = s.Start();

  constexpr int guessers = 64;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < guessers; ++i)
    connections.push_back(std::make_unique<RawConnection>(port, "127.0.0.3"));
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : connections)
    c->SendRequest(EchoRequest("guess"), kZipped);
  std::vector<std::chrono::steady_clock::duration> answeredAfter;
  for (auto& c : connections) {
    const auto answer = c->ReadAnswer(kZipped);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorMessage, kbmMWNotAuthenticated);
    answeredAfter.push_back(std::chrono::steady_clock::now() - start);
  }
  // However the answers interleave, the k-th one to arrive cannot come before k steps.
  std::sort(answeredAfter.begin(), answeredAfter.end());
  for (int k = 1; k <= guessers; ++k)
    EXPECT_GE(answeredAfter[k - 1], k * step) << "answer " << k;
}

TEST(LoginGuardTest, WrongPasswordsAreSlowedForTheirAddressOnly) {
  InProcessServer s;
  // Two failures are free, the third waits (far longer than this test runs).
  s.server.LoginGuard().FreeFailures = 2;
  s.server.LoginGuard().FirstDelay = 1h;
  s.server.LoginGuard().MaxDelay = 1h;
  const int port = s.Start();

  RawConnection guesser(port, "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    guesser.SendRequest(EchoRequest("guess"), kZipped);
    const auto answer = guesser.ReadAnswer(kZipped);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorMessage, kbmMWNotAuthenticated);
  }
  guesser.SendRequest(EchoRequest("guess"), kZipped);
  ASSERT_TRUE(s.checked.WaitFor(3));  // the third guess was checked and is being delayed

  // Another address, its own wrong passwords and the right one, and the right account from the
  // guessing address on another connection: all answered while the guess waits.
  RawConnection other(port, "127.0.0.2");
  for (const char* password : {"guess", "guess", "946"}) {
    SCOPED_TRACE(password);
    other.SendRequest(EchoRequest(password), kZipped);
    const auto answer = other.ReadAnswer(kZipped);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Ok, std::string(password) == "946");
  }
  RawConnection kiosk(port, "127.0.0.1");
  kiosk.SendRequest(EchoRequest("946"), kZipped);
  const auto served = kiosk.ReadAnswer(kZipped);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Result, Variant("hello"));

  EXPECT_FALSE(guesser.Readable(0ms));  // the third guess is still waiting
  EXPECT_TRUE(s.log.WaitFor("Failed logins from 127.0.0.1"));
  EXPECT_TRUE(s.log.WaitFor("Failed logins from 127.0.0.2"));
  for (const auto& line : s.log.Lines())
    EXPECT_EQ(line.find("guess"), std::string::npos) << "a password was logged: " << line;
  // Stopping cuts the wait short.
  s.server.SetActive(false);
  EXPECT_TRUE(guesser.Readable(kGenerous));
}

TEST(ServerTransportLimitsTest, AHalfSentHeaderIsClosedAtItsDeadline) {
  InProcessServer s;
  s.transport.FrameDeadline = 300ms;
  const int port = s.Start();
  // Idle connections without a started frame are no reason to close anything.
  RawConnection idle(port);
  RawConnection slow(port);
  slow.Send(TBytes{0, 0});
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_TRUE(s.log.WaitFor("deadline"));
  idle.SendRequest(EchoRequest("946"), kZipped);
  const auto answer = idle.ReadAnswer(kZipped);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Result, Variant("hello"));
}

TEST(ServerTransportLimitsTest, AThreadThatCannotBeCreatedClosesOnlyItsConnection) {
  InProcessServer s;
  std::atomic<int> started{0};
  s.transport.StartThread = [&](std::function<void()> f) {
    if (++started == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread limit reached");
    return std::thread(std::move(f));
  };
  const int port = s.Start();
  RawConnection first(port);
  first.SendRequest(EchoRequest("946"), kZipped);
  ASSERT_TRUE(first.ReadAnswer(kZipped));
  RawConnection refused(port);
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_TRUE(s.log.WaitFor("no thread for it"));
  // The connection before it, and one after it, are served.
  RawConnection after(port);
  for (RawConnection* c : {&first, &after}) {
    c->SendRequest(EchoRequest("946"), kZipped);
    const auto answer = c->ReadAnswer(kZipped);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Result, Variant("hello"));
  }
  EXPECT_TRUE(s.server.Active());
}

// A connection that ends while the program exits, after the exit handlers registered since the
// transport served its first connection have run: the transport's process-wide state must still
// be there (a library ending the program with exit() from a window's event loop does this).
InProcessServer* gExitingServer = nullptr;
RawConnection* gExitingClient = nullptr;

void CloseTheClientAndAwaitTheConnectionsEnd() {
  delete gExitingClient;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (gExitingServer->transport.ConnectionCount() > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
}

void ServeThenExitWhileAConnectionEnds() {
  std::atexit(CloseTheClientAndAwaitTheConnectionsEnd);
  gExitingServer = new InProcessServer;
  gExitingClient = new RawConnection(gExitingServer->Start());
  gExitingClient->SendRequest(EchoRequest("946"), kZipped);
  if (!gExitingClient->ReadAnswer(kZipped))
    std::_Exit(3);
  // A second frame begun: its connection holds a share of the request memory while it waits.
  gExitingClient->Send(TBytes{0, 0, 1, 0});
  std::exit(0);
}

TEST(ServerTransportEndTest, AConnectionEndingWhileTheProgramExitsFindsTheTransportsStateThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeThenExitWhileAConnectionEnds(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Against a server in a child process, whose memory and open files are its own.

TEST(HostilePeerMemoryTest, UnauthenticatedRequestsNamingLargeServicesLeaveMemoryWhereItWas) {
  // Failed logins are not slowed here: this is about what they leave behind.
  ChildServer server({"--free-failures", "1000"});
  ASSERT_TRUE(server.Serves());
  const std::int64_t before = StatusKiB(server.process->Pid(), "VmRSS");
  // 400 distinct service names of 60 KiB each: 24 MiB if the server kept them.
  RawConnection attacker(server.Port);
  for (int i = 0; i < 400; ++i) {
    attacker.SendRequest(EchoRequest("guess", std::to_string(i) + std::string(60 << 10, 'S')),
                         kZipped);
    const auto answer = attacker.ReadAnswer(kZipped);
    ASSERT_TRUE(answer) << "request " << i;
    EXPECT_FALSE(answer->Ok);
  }
  ASSERT_TRUE(server.Serves());
  const std::int64_t after = StatusKiB(server.process->Pid(), "VmRSS");
  EXPECT_LT(after - before, 8 << 10) << "KiB resident before " << before << ", after " << after;
}

TEST(HostilePeerMemoryTest, ConcurrentInflationFramesWithAWrongPasswordStayWithinASmallPeak) {
  ChildServer server;
  ASSERT_TRUE(server.Serves());
  const std::int64_t before = StatusKiB(server.process->Pid(), "VmHWM");
  // Each frame is about 16 KB on the wire and inflates to 16 MiB.
  TkbmMWRequest bomb = EchoRequest("guess");
  bomb.Args = {Variant(TBytes(16 << 20, 0))};
  const TBytes frame = kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(bomb), kZipped), true,
                                        TkbmMWTransportLimits{});
  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int i = 0; i < 8; ++i)
    attackers.push_back(std::make_unique<RawConnection>(server.Port));
  for (auto& a : attackers)
    a->Send(frame);
  for (auto& a : attackers)
    EXPECT_TRUE(a->ClosedByServer());
  ASSERT_TRUE(server.Serves());
  const std::int64_t peak = StatusKiB(server.process->Pid(), "VmHWM");
  EXPECT_LT(peak - before, 32 << 10) << "KiB peak before " << before << ", after " << peak;
  EXPECT_GE(server.LogLinesWith("beyond the limit"), 1);
}

// Frames sent back to back in one write, the second beginning where the first's checksum ends,
// are answered one after the other in their order: what one read takes beyond a frame is kept
// for the next. The third request is longer than a connection's read buffer.
TEST(ServerTransportFramesTest, RequestsSentBackToBackInOneWriteAreEachAnsweredInOrder) {
  InProcessServer server;
  RawConnection connection(server.Start());
  const std::vector<std::string> texts = {"first", "second", std::string(10000, 'x'), "last"};
  TBytes frames;
  for (const std::string& text : texts) {
    TkbmMWRequest request = EchoRequest("946");
    request.Args = {Variant(text)};
    const TBytes frame = kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(request), kZipped), true,
                                          TkbmMWTransportLimits{});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  connection.Send(frames);
  for (const std::string& text : texts) {
    const auto answer = connection.ReadAnswer(kZipped);
    ASSERT_TRUE(answer.has_value()) << "no answer for the request " << text.substr(0, 10);
    ASSERT_TRUE(answer->Ok) << answer->ErrorMessage;
    EXPECT_EQ(answer->Result.AsString(), text);
  }
}

TEST(HostilePeerConnectionTest, IdleConnectionsFromOneAddressDoNotKeepOthersOut) {
  // An open-file limit like a container's; the attacker opens more connections than it allows.
  ChildServer server({"--files", "200"});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 260; ++i)
    idle.push_back(std::make_unique<RawConnection>(server.Port, "127.0.0.1"));
  EXPECT_TRUE(server.Serves("127.0.0.2"));
  // The connections over the cap were closed; those within it still stand.
  int closed = 0;
  for (auto& c : idle)
    closed += c->Readable(0ms) ? 1 : 0;
  EXPECT_EQ(closed, 260 - kbmMWMaxConnectionsPerPeer);
  EXPECT_GE(server.LogLinesWith("refused"), 1);
  EXPECT_LT(server.LogLinesWith("refused"), closed) << "logged once per burst, not per connection";
  idle.clear();
  EXPECT_TRUE(testsupport::PollUntil([&] { return server.Serves("127.0.0.1"); }));
}

}  // namespace
