// The request memory budget: what one request and one peer address may hold, and a server whose
// requests hold what they decode to, so that frames that are cheap to send (a header alone, a
// small compressed frame of many empty arguments) keep neither its memory nor other addresses'
// lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "HostilePeerSupport.h"
#include "kbmMWRequestBudget.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

TEST(RequestBudgetTest, AnAddressOverItsPartWaitsWhileOtherAddressesFindRoom) {
  struct Case {
    const char* label;
    std::size_t sameAddress;  // held by other requests of the taking address
    std::size_t others;       // held by requests of other addresses
    std::size_t own;          // held by the taking request itself
    std::size_t bytes;        // taken now
    bool room;
  } cases[] = {
      {"within the address's part", 0, 0, 0, 40, true},
      {"past the address's part", 10, 0, 0, 31, false},
      {"past it alone in the part", 0, 0, 10, 60, true},
      {"another address while one is full", 0, 40, 0, 40, true},
      {"past the whole budget", 0, 80, 0, 30, false},
      {"past the whole budget alone in it", 0, 0, 10, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TkbmMWRequestBudget budget(100, 40);
    ASSERT_TRUE(budget.Take("10.0.0.1", 0, c.sameAddress, Clock::now()));
    ASSERT_TRUE(budget.Take("10.0.0.2", 0, c.others, Clock::now()));
    ASSERT_TRUE(budget.Take("10.0.0.1", 0, c.own, Clock::now()));
    const auto before = budget.Held();
    EXPECT_EQ(budget.Take("10.0.0.1", c.own, c.bytes, Clock::now() + 20ms), c.room);
    EXPECT_EQ(budget.Held(), before + (c.room ? c.bytes : 0));
  }
}

TEST(RequestBudgetTest, AWaitingRequestGoesOnOnceTheAddressGivesBack) {
  TkbmMWRequestBudget budget(100, 40);
  ASSERT_TRUE(budget.Take("10.0.0.1", 0, 40, Clock::now()));
  auto waiting = std::async(
      std::launch::async, [&] { return budget.Take("10.0.0.1", 0, 30, Clock::now() + kGenerous); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  budget.Give("10.0.0.1", 40);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), 30u);
}

TEST(RequestBudgetTest, AShareTakesWhatItsRequestHoldsAtMostAndGivesItBackWhenItGoes) {
  TkbmMWRequestBudget budget(1 << 20, 1 << 20);
  {
    TkbmMWBudgetShare share(budget, "10.0.0.1", 100000, Clock::now() + kGenerous);
    EXPECT_EQ(budget.Held(), 0u);  // nothing before the request holds anything
    share.Reserve(5000);
    share.Reserve(10000);
    share.Release(5000);
    share.Reserve(2000);
    EXPECT_EQ(share.Held(), 12000u);
    EXPECT_GE(budget.Held(), 15000u);  // the most it held, in whole steps
    EXPECT_EQ(budget.Held(), share.Taken());
    // Over the request's own limit: refused at once, and nothing more is taken.
    const auto taken = budget.Held();
    EXPECT_THROW(share.Reserve(90000), EkbmMWTransportError);
    EXPECT_EQ(budget.Held(), taken);
    EXPECT_EQ(share.Held(), 12000u);
  }
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), 0u);
}

TEST(RequestBudgetTest, AShareWithoutRoomByItsDeadlineIsRefused) {
  TkbmMWRequestBudget budget(1 << 20, 64 << 10);
  TkbmMWBudgetShare first(budget, "10.0.0.1", 1 << 20, Clock::now() + kGenerous);
  first.Reserve(60 << 10);
  TkbmMWBudgetShare second(budget, "10.0.0.1", 1 << 20, Clock::now() + 20ms);
  EXPECT_THROW(second.Reserve(8 << 10), EkbmMWTransportError);
  TkbmMWBudgetShare elsewhere(budget, "10.0.0.2", 1 << 20, Clock::now());
  EXPECT_NO_THROW(elsewhere.Reserve(8 << 10));
}

// ---------------------------------------------------------------------------------------------
// Against a server in a child process.

// The lookup: answered promptly, while the peers hold what they hold.
constexpr auto kPrompt = 2s;

bool AnsweredPromptly(int port, const std::string& from) {
  RawConnection c(port, from);
  c.SendRequest(EchoRequest("946"), kZipped);
  const auto answer = c.ReadAnswer(kZipped, kPrompt);
  return answer && answer->Result == Variant("hello");
}

std::size_t ThreadCount(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                std::filesystem::directory_iterator()));
}

// Connections to the server from addresses 127.0.0.20, 127.0.0.21, ..., perAddress from each,
// each sending bytes. Peers that stay (awaitThreads) are returned once the server has taken them
// all in, a thread for each, so that what is measured afterwards is what they hold, not how fast
// they are accepted.
std::vector<std::unique_ptr<RawConnection>> Peers(ChildServer& server, int addresses,
                                                  int perAddress, const TBytes& bytes,
                                                  bool awaitThreads = true) {
  const std::size_t threads = ThreadCount(server.process->Pid());
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < perAddress; ++i) {
      peers.push_back(
          std::make_unique<RawConnection>(server.Port, "127.0.0." + std::to_string(20 + a)));
      peers.back()->Send(bytes);
    }
  if (awaitThreads) {
    EXPECT_TRUE(testsupport::PollUntil(
        [&] { return ThreadCount(server.process->Pid()) >= threads + peers.size(); }));
  }
  return peers;
}

void ExpectLookupsAnsweredPromptly(int port, int lookups) {
  for (int i = 0; i < lookups; ++i)
    EXPECT_TRUE(AnsweredPromptly(port, "127.0.0.2")) << "lookup " << i;
}

TEST(RequestBudgetServerTest, HeaderOnlyFramesFromManyAddressesLeaveRoomForLookups) {
  ChildServer server;
  // Headers announcing the largest request the server takes (a file service's 8192-byte block
  // and its margin), and nothing after them: 15 addresses with 60 connections each.
  const TBytes header = kbmMWFrameHeader(kbmMWRequestSizeForBlock(8192), TkbmMWTransportLimits{});
  const auto peers = Peers(server, 15, 60, header);
  ExpectLookupsAnsweredPromptly(server.Port, 5);
}

TEST(RequestBudgetServerTest, ZippedRequestsHoldWhatTheyInflateToNotTheLargestBlock) {
  // A server of 16 MiB blocks: a "ZIPPED" request may inflate to that much, but a small one
  // does not; small frames that have begun keep no more than what has come.
  ChildServer server({"--block-size", std::to_string(16 << 20)});
  const TBytes frame =
      kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(EchoRequest("946")), kZipped), true,
                       TkbmMWTransportLimits{});
  const TBytes begun(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
  const auto peers = Peers(server, 4, 2, begun);
  ExpectLookupsAnsweredPromptly(server.Port, 5);
}

TEST(RequestBudgetServerTest, SmallFramesThatDecodeLargeStayWithinASmallPeak) {
  // Failed logins are not slowed here: this is about what the requests hold.
  ChildServer server({"--free-failures", "1000"});
  ASSERT_TRUE(server.Serves());
  const std::int64_t before = StatusKiB(server.process->Pid(), "VmHWM");
  // 73,633 empty arguments, one byte each: 188 bytes on the wire, about 40 bytes each decoded.
  TkbmMWRequest request;
  request.Args.resize(73633);
  const TBytes frame = kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(request), kZipped), true,
                                        TkbmMWTransportLimits{});
  ASSERT_LT(frame.size(), 256u);
  // 8 addresses with 50 connections each, three times over.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto peers = Peers(server, 8, 50, frame, false);
    EXPECT_TRUE(server.Serves("127.0.0.2"));
    // Each is refused and closed (a server that decoded them would answer instead). The
    // server's log lines are read meanwhile, so that its output never fills up.
    EXPECT_TRUE(testsupport::PollUntil([&] {
      server.process->Output();
      return std::all_of(peers.begin(), peers.end(),
                         [](const auto& p) { return p->Readable(0ms); });
    }));
  }
  EXPECT_TRUE(server.Serves("127.0.0.2"));
  const std::int64_t peak = StatusKiB(server.process->Pid(), "VmHWM");
  EXPECT_LT(peak - before, 64 << 10) << "KiB peak before " << before << ", after " << peak;
  RecordProperty("peak_growth_kib", std::to_string(peak - before));
  EXPECT_GE(server.LogLinesWith("more memory than a request may hold"), 1);
}

}  // namespace
