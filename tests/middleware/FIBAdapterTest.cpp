// The database adapter against the venue's test database (embedded, a fresh copy per test).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FirebirdTestSupport.h"
#include "TestServices.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWDatastoreSequencer.h"
#include "kbmMWFIBConnectionPool.h"
#include "kbmMWFIBQuery.h"
#include "kbmMWInterbaseMetaData.h"
#include "kbmMWPooledSession.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

namespace {

constexpr const char* kGuestSQL[] = {"select *", "from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)"};

class FIBAdapterTest : public ::testing::Test {
 protected:
  FIBAdapterTest() {
    testsupport::ConfigureEmbedded(database, copy);
    transaction.TRParams().SetText("read\nnowait\nrec_version\nread_committed\n");
    pool.SetDatabase(&database);
    pool.SetTransaction(&transaction);
    pool.SetMetaData(&metaData);
    pool.MaxConnections = 10;
    session.SetName("PooledSessionRead");
    session.SetConnectionPool(&pool);
    session.SetAutoSessionName(false);
    session.SetSessionName("TEST_SESSION");
  }

  // A guest query on the session, named as a query service would name it.
  std::unique_ptr<TkbmMWFIBQuery> GuestQuery(TComponent* owner = nullptr) {
    auto query = std::make_unique<TkbmMWFIBQuery>(owner);
    query->SetName("qGuests");
    for (const char* line : kGuestSQL)
      query->SQL().Add(line);
    query->SessionName = "TEST_SESSION";
    return query;
  }

  // Attachments to the database as the server counts them, this counting one included.
  int UserAttachments() {
    TpFIBDatabase counter(nullptr);
    testsupport::ConfigureEmbedded(counter, copy);
    TpFIBTransaction tr(nullptr);
    tr.SetDefaultDatabase(&counter);
    counter.SetDefaultTransaction(&tr);
    counter.Open();
    TpFIBQuery q(nullptr);
    q.SetDatabase(&counter);
    q.SQL().Add("select count(*) from MON$ATTACHMENTS where MON$SYSTEM_FLAG = 0");
    q.ExecQuery();
    const int count = q.Fields(0).AsInteger();
    q.Close();
    counter.Close();
    return count;
  }

  testsupport::TestDatabaseCopy copy;
  TpFIBDatabase database{nullptr};
  TpFIBTransaction transaction{nullptr};
  TkbmMWInterbaseMetaData metaData{nullptr};
  TkbmMWFIBConnectionPool pool{nullptr};
  TkbmMWPooledSession session{nullptr};
};

TEST_F(FIBAdapterTest, OpenFetchesTheWholeResultAndHoldsOneConnectionUntilClosed) {
  auto query = GuestQuery();
  ASSERT_EQ(query->Params().Count(), 1);
  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardSeveralRows);
  query->Open();
  EXPECT_TRUE(query->Active());
  EXPECT_EQ(query->RecordCount(), 2);
  EXPECT_NE(query->FieldByName("NAME").AsString().find("Сидоренко"), std::string::npos);
  EXPECT_EQ(pool.ConnectionCount(), 1);
  EXPECT_FALSE(database.Connected());  // the pool attaches on its own, not through the template

  // While the query is open its connection is not handed out again.
  { auto other = pool.AcquireConnection(); }
  EXPECT_EQ(pool.ConnectionCount(), 2);
  query->Close();
  { auto reused = pool.AcquireConnection(); }
  EXPECT_EQ(pool.ConnectionCount(), 2);
  EXPECT_EQ(pool.PeakConnectionCount(), 2);

  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardVip);
  query->Open();
  ASSERT_EQ(query->RecordCount(), 1);
  EXPECT_EQ(query->FieldByName("ISVIP").AsInteger(), 1);
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-ivanova.jpg"));
  query->Close();
}

TEST_F(FIBAdapterTest, AFailingOpenRaisesTheDatabaseMessageAndGivesTheConnectionBack) {
  auto query = GuestQuery();
  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardBlocked);
  try {
    query->Open();
    FAIL() << "opened";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(testsupport::kBlockedCardMessage), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(query->Active());
  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardUnknown);
  query->Open();
  EXPECT_EQ(query->RecordCount(), 0);
  EXPECT_EQ(query->FieldDefs().size(), 8u);
  query->Close();
  EXPECT_EQ(pool.ConnectionCount(), 1);
}

// What a pooled connection runs a request in, seen from inside: its attachment and transaction.
struct Context {
  std::int64_t Connection = 0;
  std::int64_t Transaction = 0;
};

class KeptSessionTest : public FIBAdapterTest {
 protected:
  KeptSessionTest() { pool.MaxConnections = 1; }

  // One request: a query of the session opened, read and closed.
  Context RunContextQuery() {
    TkbmMWFIBQuery query(nullptr);
    query.SQL().SetText(kContextSQL);
    query.SessionName = "TEST_SESSION";
    query.Open();
    const Context context{query.FieldByName("C").AsInt64(), query.FieldByName("T").AsInt64()};
    query.Close();
    return context;
  }

  // The first row of a monitoring query about an attachment (its parameter :A), as another
  // attachment sees it between requests.
  std::vector<Variant> Observe(const std::string& sql, std::int64_t attachment) {
    TpFIBDatabase observer(nullptr);
    testsupport::ConfigureEmbedded(observer, copy);
    TpFIBTransaction tr(nullptr);
    tr.SetDefaultDatabase(&observer);
    observer.SetDefaultTransaction(&tr);
    observer.Open();
    TpFIBQuery q(nullptr);
    q.SetDatabase(&observer);
    q.SQL().SetText(sql);
    q.ParamByName("A").SetValue(Variant(attachment));
    q.ExecQuery();
    std::vector<Variant> row = q.TakeRow();
    q.Close();
    observer.Close();
    return row;
  }

  // The statements prepared on an attachment with the context query's text, and the identifier
  // of the first (0 when there is none).
  std::pair<int, std::int64_t> KeptContextStatements(std::int64_t attachment) {
    const std::vector<Variant> row = Observe(
        "select count(*), min(MON$STATEMENT_ID) from MON$STATEMENTS "
        "where MON$ATTACHMENT_ID = :A and MON$SQL_TEXT containing 'KEPT_CONTEXT'",
        attachment);
    return {row[0].AsInteger(), row[1].IsNull() ? 0 : row[1].AsInt64()};
  }

  // The request after ran on the same attachment as the one before, in a new transaction, with
  // its statement prepared anew (statementBefore: the one the request before ran).
  void ExpectMadeAnew(const Context& before, std::int64_t statementBefore, const Context& after) {
    EXPECT_EQ(after.Connection, before.Connection) << "the attachment itself is kept";
    EXPECT_GT(after.Transaction, before.Transaction) << "a new transaction";
    const auto kept = KeptContextStatements(after.Connection);
    EXPECT_EQ(kept.first, 1);
    EXPECT_NE(kept.second, statementBefore) << "the statement was prepared anew";
  }

  // The transactions an attachment has open.
  int OpenTransactions(std::int64_t attachment) {
    return Observe("select count(*) from MON$TRANSACTIONS where MON$ATTACHMENT_ID = :A",
                   attachment)[0]
        .AsInteger();
  }

  // The pool's clock stands still unless the test moves it; the test runs the collection itself.
  void StopTheClock() {
    pool.GarbageInterval = 0;
    pool.Now = [this] { return now; };
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  static constexpr const char* kContextSQL =
      "select CURRENT_CONNECTION as C, CURRENT_TRANSACTION as T, 'KEPT_CONTEXT' as MARK "
      "from RDB$DATABASE";
};

TEST_F(KeptSessionTest, AConnectionKeepsItsStatementAndReadOnlyTransactionBetweenRequests) {
  const Context first = RunContextQuery();
  const auto kept = KeptContextStatements(first.Connection);
  EXPECT_EQ(kept.first, 1) << "the statement stays prepared after the request";
  const Context second = RunContextQuery();
  EXPECT_EQ(second.Connection, first.Connection);
  EXPECT_EQ(second.Transaction, first.Transaction) << "the read-only transaction stays open";
  EXPECT_EQ(KeptContextStatements(first.Connection), kept) << "the same statement ran again";
}

TEST_F(KeptSessionTest, AFailedStatementDropsTheKeptStatementAndTransaction) {
  const Context before = RunContextQuery();
  const auto keptBefore = KeptContextStatements(before.Connection);
  auto blocked = GuestQuery();
  blocked->ParamByName("CARDDATA").SetAsString(testsupport::kCardBlocked);
  EXPECT_THROW(blocked->Open(), Exception);
  ExpectMadeAnew(before, keptBefore.second, RunContextQuery());
}

TEST_F(KeptSessionTest, WhatAConnectionKeepsIsMadeAnewOnceItsLifetimeHasPassed) {
  StopTheClock();
  const Context first = RunContextQuery();
  const auto kept = KeptContextStatements(first.Connection);
  now += kbmMWKeptStatementLifetime - std::chrono::seconds(1);
  const Context within = RunContextQuery();
  EXPECT_EQ(within.Transaction, first.Transaction);
  EXPECT_EQ(KeptContextStatements(first.Connection), kept);

  now += std::chrono::seconds(1);
  const Context after = RunContextQuery();
  ExpectMadeAnew(first, kept.second, after);
  // Its lifetime starts again with the new statement.
  now += kbmMWKeptStatementLifetime - std::chrono::seconds(1);
  EXPECT_EQ(RunContextQuery().Transaction, after.Transaction);
}

TEST_F(KeptSessionTest, AnIdleConnectionReleasesWhatItKeptAtTheFirstCollectionPastItsLifetime) {
  StopTheClock();
  const Context first = RunContextQuery();
  now += kbmMWKeptStatementLifetime - std::chrono::seconds(1);
  pool.ReleaseExpiredKept();
  EXPECT_EQ(KeptContextStatements(first.Connection).first, 1);
  EXPECT_EQ(OpenTransactions(first.Connection), 1);

  now += std::chrono::seconds(1);
  pool.ReleaseExpiredKept();
  EXPECT_EQ(KeptContextStatements(first.Connection).first, 0);
  EXPECT_EQ(OpenTransactions(first.Connection), 0);
  EXPECT_EQ(pool.ConnectionCount(), 1) << "the attachment itself is kept";
  EXPECT_EQ(RunContextQuery().Connection, first.Connection);
}

TEST_F(KeptSessionTest, AConnectionThatKnewARecreatedProcedureIsReplacedAndTheQueryRuns) {
  StopTheClock();
  auto guests = GuestQuery();
  guests->ParamByName("CARDDATA").SetAsString(testsupport::kCardVip);
  guests->Open();
  guests->Close();
  const Context before = RunContextQuery();
  // Dropped and created anew by another attachment: the pooled one knows only the old one.
  TpFIBDatabase administrator(nullptr);
  testsupport::ConfigureEmbedded(administrator, copy);
  testsupport::ExecuteAsAdministrator(
      administrator,
      "recreate procedure RESTAURANT_GETVIPCUSTOMERBYDATA (CARDDATA VARCHAR(64)) RETURNS (ID "
      "INTEGER, NAME VARCHAR(100)) AS BEGIN ID = 7; NAME = 'Новый'; SUSPEND; END");

  now += kbmMWKeptStatementLifetime;  // the kept statement is released: prepared anew
  guests->Open();
  ASSERT_EQ(guests->RecordCount(), 1);
  EXPECT_EQ(guests->FieldByName("NAME").AsString(), "Новый");
  guests->Close();
  EXPECT_NE(RunContextQuery().Connection, before.Connection) << "a new attachment";
  EXPECT_EQ(pool.ConnectionCount(), 1);
}

TEST_F(KeptSessionTest, AWriteTransactionEndsWithEachRequest) {
  transaction.TRParams().SetText("write\nnowait\nrec_version\nread_committed\n");
  const Context first = RunContextQuery();
  const Context second = RunContextQuery();
  EXPECT_EQ(second.Connection, first.Connection);
  EXPECT_NE(second.Transaction, first.Transaction);
  EXPECT_EQ(KeptContextStatements(first.Connection).first, 1);
}

TEST_F(FIBAdapterTest, UnknownSessionIsAClearError) {
  auto query = GuestQuery();
  query->SessionName = "NO_SUCH_SESSION";
  EXPECT_THROW(query->Open(), EkbmMWException);
  EXPECT_EQ(TkbmMWPooledSession::FindSession("test_session"), &session);
  session.SetAutoSessionName(true);
  EXPECT_EQ(TkbmMWPooledSession::FindSession("PooledSessionRead"), &session);
}

TEST_F(FIBAdapterTest, TwentyConcurrentQueriesOnAPoolOfTen) {
  // The ten waiting queries wait until all ten others are open, however long that takes here.
  pool.ConnectionWaitTimeout = 600;
  Counter open;
  Gate allOpenAtOnce;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      try {
        auto query = GuestQuery();
        query->ParamByName("CARDDATA")
            .SetAsString(i % 2 ? testsupport::kCardVip : testsupport::kCardPng);
        query->Open();
        if (query->RecordCount() != 1)
          ++failures;
        open.Arrive();
        allOpenAtOnce.Wait();
        query->Close();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
        open.Arrive();
      }
    });
  // Ten queries hold the ten connections; the other ten wait for one.
  ASSERT_TRUE(open.WaitFor(10, std::chrono::seconds(120)));
  EXPECT_EQ(pool.ConnectionCount(), 10);
  EXPECT_EQ(UserAttachments(), 10 + 1);  // the pool's and the counting one
  allOpenAtOnce.Open();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(open.Count(), 20);
  EXPECT_EQ(pool.PeakConnectionCount(), 10);
}

TEST_F(FIBAdapterTest, TheWaitForABusyPoolEndsWithAClearError) {
  pool.MaxConnections = 1;
  pool.ConnectionWaitTimeout = 1;
  auto held = pool.AcquireConnection();
  // Run aside, so that a wait without end fails the test instead of hanging it.
  auto waiting = std::async(std::launch::async, [&]() -> std::string {
    try {
      pool.AcquireConnection();
    } catch (const EkbmMWException& e) {
      return e.Message();
    }
    return "(a connection)";
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_NE(waiting.get().find("became free within 1 seconds"), std::string::npos);
  held.Release();
  EXPECT_TRUE(pool.AcquireConnection());
}

TEST_F(FIBAdapterTest, IdleConnectionsAreClosedAfterTheInactivityTimeOut) {
  auto now = std::chrono::steady_clock::now();
  pool.Now = [&] { return now; };
  pool.ConnectionInactivityTimeout = 60;
  pool.MinConnections = 1;
  {
    auto a = pool.AcquireConnection();
    auto b = pool.AcquireConnection();
  }
  EXPECT_EQ(pool.ConnectionCount(), 2);
  now += std::chrono::seconds(59);
  pool.CollectGarbage();
  EXPECT_EQ(pool.ConnectionCount(), 2);
  now += std::chrono::seconds(1);
  pool.CollectGarbage();
  EXPECT_EQ(pool.ConnectionCount(), 1);  // MinConnections stay
}

// The threads of this process.
std::set<pid_t> ProcessThreads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return threads;
}

// How many times a thread of this process has gone to sleep of itself.
long SleepsOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key))
      return std::stol(line.substr(key.size()));
  return -1;
}

TEST_F(FIBAdapterTest, GivingAConnectionBackDoesNotWakeThePoolsThreads) {
  // The first connection attaches (the embedded engine starts threads of its own) before the
  // pool's threads may start, so that the threads the next call starts are those.
  pool.GarbageInterval = 0;
  { auto first = pool.AcquireConnection(); }
  pool.GarbageInterval = 10;
  const std::set<pid_t> before = ProcessThreads();
  { auto second = pool.AcquireConnection(); }
  std::vector<pid_t> started;
  std::ranges::set_difference(ProcessThreads(), before, std::back_inserter(started));
  ASSERT_EQ(started.size(), 2u) << "the collection and the releasing thread";

  constexpr int kRequests = 40;
  std::vector<long> sleepsBefore;
  for (const pid_t thread : started) {
    sleepsBefore.push_back(SleepsOf(thread));
    ASSERT_GE(sleepsBefore.back(), 0);
  }
  for (int i = 0; i < kRequests; ++i) {
    { auto lease = pool.AcquireConnection(); }
    // Room for a woken thread to run and sleep again, so that wake-ups do not merge.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each wakes once a tick (to break overdue calls, to release what idle connections kept), not
  // once per request.
  for (std::size_t i = 0; i < started.size(); ++i)
    EXPECT_LT(SleepsOf(started[i]) - sleepsBefore[i], kRequests / 4);
}

// A query service with the guest query, as the server's service would have it.
class TGuestQueryService : public TkbmMWQueryService {
 public:
  explicit TGuestQueryService(TComponent* owner) : TkbmMWQueryService(owner) {
    TransportStreamFormat = &format;
    OnAuthenticateQuery = [](TObject*, TComponent*, const TkbmMWClientIdentity&,
                             TkbmMWAccessPermissions& p) { p = {mwapExecute}; };
  }
  TkbmMWBinaryStreamFormat format{this};
};

TEST_F(FIBAdapterTest, QueryServiceSendsANamedQueryThroughTheBinaryStreamFormat) {
  TGuestQueryService service(nullptr);
  TkbmMWFIBQuery* query = GuestQuery(&service).release();
  TMemoryStream result;
  service.SetResultStream(&result);
  TVariantArray args{Variant("qGuests"), Variant(TVariantArray{Variant(testsupport::kCardPng)})};
  EXPECT_EQ(service.PerformFunction("QUERY", {}, args), Variant(1));
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(pool.ConnectionCount(), 1);

  TkbmMemTable table(nullptr);
  TkbmMWBinaryStreamFormat format(nullptr);
  result.SetPosition(0);
  table.LoadFromStreamViaFormat(result, format);
  ASSERT_EQ(table.RecordCount(), 1);
  EXPECT_EQ(table.FieldByName("ISVIP").AsInteger(), 0);
  EXPECT_EQ(table.FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-petrov.png"));
}

TEST(FIBSettingsTest, MetaDataAndSequencerKeepTheirSettings) {
  TkbmMWInterbaseMetaData metaData(nullptr);
  EXPECT_EQ(metaData.DateLayout, "dd.MM.yyyy");
  EXPECT_EQ(metaData.StringQuote, "'");
  TkbmMWDatastoreSequencer seq(nullptr);
  EXPECT_EQ(seq.ConnectionWaitTimeout, 0);
}

}  // namespace

// A pool on a Firebird server of the test's own, which the test makes stop answering.
class StoppedServerPoolTest : public ::testing::Test {
 protected:
  StoppedServerPoolTest() : copy(server.Endpoint().DataDir) {
    server.Start();
    server.Endpoint().Configure(database, copy);
    transaction.TRParams().SetText("read\nnowait\nrec_version\nread_committed\n");
    pool.SetDatabase(&database);
    pool.SetTransaction(&transaction);
    // Set before the pool's threads start: they read the clock.
    pool.Now = [this] { return std::chrono::steady_clock::now() + ahead.load(); };
  }
  ~StoppedServerPoolTest() override { server.Signal(SIGCONT); }

  static void Run(TkbmMWFIBConnectionLease& lease) {
    TpFIBQuery& statement = lease.Statement("select 1 from RDB$DATABASE");
    statement.ExecQuery();
    statement.Close();
  }

  testsupport::PrivateFirebirdServer server;
  testsupport::TestDatabaseCopy copy;
  TpFIBDatabase database{nullptr};
  TpFIBTransaction transaction{nullptr};
  std::atomic<std::chrono::seconds> ahead{std::chrono::seconds(0)};
  TkbmMWFIBConnectionPool pool{nullptr};
};

TEST_F(StoppedServerPoolTest, AReleaseWaitingForTheServerDoesNotKeepAnOverdueCallWaiting) {
  pool.OperationTimeout = 10;
  {
    auto held = pool.AcquireConnection();
    auto idle = pool.AcquireConnection();
    Run(held);
    Run(idle);
  }
  ASSERT_EQ(pool.ConnectionCount(), 2);
  server.Signal(SIGSTOP);
  // A call on one connection waits for the server; the other connection, idle, is to release
  // what it kept, which waits for the server too.
  std::promise<void> taken;
  auto call = std::async(std::launch::async, [&]() -> std::string {
    auto lease = pool.AcquireConnection();
    taken.set_value();
    try {
      Run(lease);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(answered)";
  });
  ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ahead = kbmMWKeptStatementLifetime;
  // The call is broken after the operation time-out all the same.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_NE(call.get(), "(answered)");
}
