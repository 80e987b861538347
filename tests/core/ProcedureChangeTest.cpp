// The venue's administrator changes the guest lookup procedure while kiosks keep asking, on the
// Firebird server of the test run: the pooled connections keep their prepared statements only for
// a bounded time, so the change reaches every kiosk soon, and it is never held up by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "kbmMWFIBConnectionPool.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

using namespace core_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProcedure = "RESTAURANT_GETVIPCUSTOMERBYDATA";
constexpr const char* kNewName = "Гость после замены процедуры";
constexpr int kKiosks = 10;
// How long after a committed change the kiosks may still be given the old procedure.
constexpr auto kBound = kbmMWKeptStatementLifetime;
// Room for a loaded machine on top of a time the change may take.
constexpr auto kSlack = std::chrono::seconds(20);

// The procedure with another body, every card giving one guest of the new name; verb is "alter"
// or "recreate".
std::string ChangedProcedure(const std::string& verb) {
  return verb + " procedure " + kProcedure +
         " (CARDDATA VARCHAR(64)) RETURNS (ID INTEGER, NAME VARCHAR(100), "
         "BENEFITNAME VARCHAR(60), ISVIP SMALLINT, PHOTO BLOB SUB_TYPE 0, NOTE BLOB SUB_TYPE 1, "
         "BIRTHDAY DATE, DISCOUNT NUMERIC(5, 2)) AS BEGIN ID = 1; NAME = '" +
         kNewName + "'; ISVIP = 0; SUSPEND; END";
}

// The NAME of the first guest of a lookup's result, "" when there is none.
std::string FirstName(const TkbmTableContent& table) {
  for (std::size_t i = 0; i < table.FieldDefs.size(); ++i)
    if (SameText(table.FieldDefs[i].Name, "NAME") && !table.Records.empty())
      return table.Records.front()[i].AsString();
  return "";
}

// One lookup as a kiosk saw it: when it was sent, and the answer or the first guest's name.
struct Lookup {
  Clock::time_point Started;
  std::string Answer;
  std::string Name;
};

// Of the lookups sent after the time, how many were not answered as expected, with one of them;
// "" when all were.
std::string Misses(const std::vector<Lookup>& lookups, Clock::time_point time,
                   const std::function<bool(const Lookup&)>& expected) {
  int late = 0;
  int missed = 0;
  std::string example;
  for (const Lookup& lookup : lookups)
    if (lookup.Started > time) {
      ++late;
      if (!expected(lookup)) {
        ++missed;
        example = lookup.Answer + " " + lookup.Name;
      }
    }
  if (missed == 0)
    return "";
  return std::to_string(missed) + " of " + std::to_string(late) + " lookups, the last: " + example;
}

// Kiosks that look the VIP card up without pause, each over a connection of its own, until
// stopped (or, should the test never stop them, for at most a few minutes).
class Kiosks {
 public:
  explicit Kiosks(int port) {
    for (int i = 0; i < kKiosks; ++i)
      FThreads.emplace_back([this, port, i] { Ask(port, FLookups[i]); });
  }
  ~Kiosks() { Stop(); }

  // Whether every kiosk has had n answers to lookups sent after the time; waits for it with a
  // generous deadline.
  bool EachAnsweredAfter(Clock::time_point time, int n) {
    return Eventually([&] {
      std::lock_guard lock(FLock);
      for (const auto& lookups : FLookups)
        if (std::ranges::count_if(lookups, [&](const Lookup& l) { return l.Started > time; }) < n)
          return false;
      return true;
    });
  }

  // Stops the kiosks and returns every lookup they made.
  std::vector<Lookup> Stop() {
    FStop = true;
    for (auto& thread : FThreads)
      if (thread.joinable())
        thread.join();
    std::vector<Lookup> all;
    for (const auto& lookups : FLookups)
      all.insert(all.end(), lookups.begin(), lookups.end());
    return all;
  }

 private:
  void Ask(int port, std::vector<Lookup>& lookups) {
    Client kiosk(port, "ZIPPED");
    const auto end = Clock::now() + std::chrono::minutes(3);
    while (!FStop && Clock::now() < end) {
      Lookup lookup{Clock::now(), "", ""};
      try {
        lookup.Answer = kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}).AsString();
        if (lookup.Answer == "OK")
          lookup.Name = FirstName(kiosk.ResultTable());
      } catch (const Exception& e) {
        lookup.Answer = "failed: " + e.Message();
      }
      std::lock_guard lock(FLock);
      lookups.push_back(std::move(lookup));
    }
  }

  std::atomic<bool> FStop{false};
  // FLock guards FLookups: each kiosk thread appends to its own list, the test reads them all.
  std::mutex FLock;
  std::vector<Lookup> FLookups[kKiosks];
  std::vector<std::thread> FThreads;
};

}  // namespace

// A core serving a copy of the venue's test database through the test run's Firebird server.
class ProcedureChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto shared = testsupport::SharedServer();
    ASSERT_TRUE(shared.has_value()) << testsupport::kNoSharedServer;
    server = *shared;
    // A copy of the test's own: altering and dropping the procedure touches no other test.
    copy.emplace(server.DataDir);
    WriteSettingsFile(ServerSettings(server, *copy));
    module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    module->InitServer();
    module->SetActive(true);
  }

  // Runs the statement as the venue's administrator, on an attachment of its own; returns how
  // long it took, the commit included.
  Clock::duration Administer(const std::string& sql) {
    TpFIBDatabase database(nullptr);
    server.Configure(database, *copy);
    const auto started = Clock::now();
    testsupport::ExecuteAsAdministrator(database, sql);
    return Clock::now() - started;
  }

  // What the kiosks saw while an administrator changed the procedure.
  struct Change {
    Clock::duration Took;         // the administrator's statement, its commit included
    Clock::time_point Committed;  // when the commit had returned
    std::vector<Lookup> Lookups;  // those made before and for a while after that
  };

  // Runs the statement as the administrator while the kiosks ask without pause; the kiosks go
  // on until each has been answered a few times more than the bound after the commit.
  Change WhileKiosksAsk(const std::string& sql) {
    Kiosks kiosks(LoadBalancingPort(*module));
    Change change;
    EXPECT_TRUE(kiosks.EachAnsweredAfter(Clock::now(), 3)) << "the kiosks were not answered";
    change.Took = Administer(sql);
    change.Committed = Clock::now();
    EXPECT_TRUE(kiosks.EachAnsweredAfter(change.Committed + kBound, 5))
        << "the kiosks stopped being answered";
    change.Lookups = kiosks.Stop();
    return change;
  }

  ProgramFolderScope folder;
  testsupport::ServerEndpoint server;
  std::optional<testsupport::TestDatabaseCopy> copy;
  std::unique_ptr<TdmKVServer> module;
};

bool HasNewName(const Lookup& lookup) {
  return lookup.Answer == "OK" && lookup.Name == kNewName;
}

TEST_F(ProcedureChangeTest, AnAlteredProcedureReachesEveryKioskWithinTheBound) {
  const Change change = WhileKiosksAsk(ChangedProcedure("alter"));
  EXPECT_EQ(Misses(change.Lookups, change.Committed + kBound, HasNewName), "");
}

TEST_F(ProcedureChangeTest, ADroppedProcedureIsNotHeldUpAndKiosksGetTheDatabasesMessage) {
  const Change change = WhileKiosksAsk(std::string("drop procedure ") + kProcedure);
  EXPECT_LE(change.Took, kBound + kbmMWCollectorTick + kSlack)
      << "the drop waited for the pooled connections";
  // Firebird's own words for a procedure it does not know, naming it.
  EXPECT_EQ(Misses(change.Lookups, change.Committed + kBound,
                   [](const Lookup& l) {
                     return l.Answer.find("Procedure unknown") != std::string::npos &&
                            l.Answer.find(kProcedure) != std::string::npos;
                   }),
            "");
}

TEST_F(ProcedureChangeTest, ARecreatedProcedureFailsNoLookupAndReachesEveryKioskWithinTheBound) {
  const Change change = WhileKiosksAsk(ChangedProcedure("recreate"));
  // Each lookup finds the old procedure or the new one, never a failure in between.
  EXPECT_EQ(Misses(change.Lookups, change.Committed,
                   [](const Lookup& l) { return l.Answer == "OK" && !l.Name.empty(); }),
            "");
  EXPECT_EQ(Misses(change.Lookups, change.Committed + kBound, HasNewName), "");
}
