/*
 * Tests of the database, transaction, query and error-handler components against an embedded copy
 * of the test database: settings checks, connect events, connection and transaction parameters,
 * dialects, explicit transactions, the idle timeout, ending a connection from a thread whose errno
 * is EINTR, error kinds, and links that forget freed components. Most tests use EmbeddedTest,
 * which wires one database, its default transaction and a query to a fresh copy before each test.
 * Scalar is how the tests read one value back, and it closes the query each time, so the
 * transaction and query state seen after it comes from the statements under test.
 */
#include <gtest/gtest.h>

#include <ibase.h>
#include <iberror.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "FIBSQLLogger.h"
#include "FirebirdTestSupport.h"
#include "TestProcess.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "pFibErrorHandler.h"

namespace {

using testsupport::TestDatabaseCopy;

// One embedded copy of the test database with a database, a transaction and a query on it.
class EmbeddedTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member is initialised, so copy and the three components
  // already exist here; the query reaches the copy only through db and its default transaction.
  EmbeddedTest() {
    testsupport::ConfigureEmbedded(*db, copy);
    db->SetDefaultTransaction(transaction);
    query->SetDatabase(db);
  }

  // Returns column 0 of the first row, then closes the query so the next Scalar or ExecQuery
  // starts from a closed query. An error from ExecQuery propagates before Close, and DialectTest
  // relies on that to see Firebird's message.
  Variant Scalar(const std::string& sql) {
    query->SQL().SetText(sql);
    query->ExecQuery();
    Variant value = query->Fields(0);
    query->Close();
    return value;
  }

  // Declared before owner, so the copy is destroyed after owner and after the components handed to
  // it.
  TestDatabaseCopy copy;
  TComponent owner{nullptr};
  TpFIBDatabase* db = new TpFIBDatabase(&owner);
  TpFIBTransaction* transaction = new TpFIBTransaction(&owner);
  TpFIBQuery* query = new TpFIBQuery(&owner);
};

// Dialect 1 is set first, so the final check shows that each refused value (0 and -1) left the
// earlier value in place; 3 is still accepted afterwards.
TEST(DatabaseSettingsTest, SQLDialectBelowOneIsRefusedAndTheOldValueStays) {
  TpFIBDatabase db(nullptr);
  db.SetSQLDialect(1);
  for (int dialect : {0, -1}) {
    try {
      db.SetSQLDialect(dialect);
      ADD_FAILURE() << "dialect " << dialect << " accepted";
    } catch (const EFIBError& e) {
      EXPECT_STREQ(e.what(), "SQL Dialect invalid");
    }
  }
  EXPECT_EQ(db.SQLDialect(), 1);
  db.SetSQLDialect(3);
  EXPECT_EQ(db.SQLDialect(), 3);
}

// BeforeConnect gets db itself, db's own DBParams list and doConnect already true. The handler
// turns the login prompt off, so UseLoginPrompt reads false afterwards even though it was set to
// true before connecting. Open and a second Close are no-ops, and the events list shows that no
// second BeforeConnect or AfterConnect fired.
TEST_F(EmbeddedTest, ConnectFiresTheEventsAndCloseDisconnects) {
  std::vector<std::string> events;
  db->BeforeConnect = [&](TpFIBDatabase* database, TStringList* loginParams, bool& doConnect) {
    EXPECT_EQ(database, db);
    EXPECT_EQ(loginParams, &db->DBParams());
    EXPECT_TRUE(doConnect);
    database->SetUseLoginPrompt(false);
    events.push_back("before");
  };
  db->AfterConnect = [&](TObject* sender) {
    EXPECT_EQ(sender, db);
    EXPECT_TRUE(db->Connected());
    events.push_back("after");
  };
  db->SetUseLoginPrompt(true);
  db->SetConnected(true);
  EXPECT_TRUE(db->Connected());
  EXPECT_FALSE(db->UseLoginPrompt());
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
  db->Open();  // already open: nothing happens
  EXPECT_EQ(events.size(), 2u);
  db->Close();
  EXPECT_FALSE(db->Connected());
  db->Close();  // already closed: nothing happens
}

// With doConnect set to false, Open returns without throwing, stays disconnected and skips
// AfterConnect.
TEST_F(EmbeddedTest, BeforeConnectCanDeclineTheConnection) {
  bool afterCalled = false;
  db->BeforeConnect = [](TpFIBDatabase*, TStringList*, bool& doConnect) { doConnect = false; };
  db->AfterConnect = [&](TObject*) { afterCalled = true; };
  db->Open();
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(afterCalled);
}

// The refused rename keeps both the old name and the open connection. Setting the same name while
// connected is accepted, and a different name is accepted once closed, before any file of that
// name exists.
TEST_F(EmbeddedTest, DatabaseNameCannotChangeWhileConnected) {
  db->Open();
  try {
    db->SetDBName(copy.Path() + ".other");
    ADD_FAILURE() << "name changed while connected";
  } catch (const EFIBError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform operation -- DB is currently open.");
  }
  EXPECT_EQ(db->DBName(), copy.Path());
  EXPECT_TRUE(db->Connected());
  db->SetDBName(copy.Path());  // the same name is no change
  db->Close();
  db->SetDBName(copy.Path() + ".other");
  EXPECT_EQ(db->DBName(), copy.Path() + ".other");
}

// The message carries both the missing path and Firebird's own text, and the error keeps the
// isc_io_error code for handlers that classify by code.
TEST_F(EmbeddedTest, MissingDatabaseRaisesFirebirdsMessage) {
  const std::string missing = copy.Path() + ".missing";
  db->SetDBName(missing);
  try {
    db->Open();
    FAIL() << "a missing database opened";
  } catch (const EFIBError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Error while trying to open file"), std::string::npos)
        << e.what();
    EXPECT_TRUE(e.HasErrorCode(isc_io_error)) << e.what();
  }
  EXPECT_FALSE(db->Connected());
}

// A DBParams line that is not a known parameter is refused on the client side (EFIBClientError,
// not a server error), before any connection is made.
TEST_F(EmbeddedTest, UnknownConnectionParameterIsAClearError) {
  db->DBParams().Add("colour=blue");
  try {
    db->Open();
    FAIL() << "an unknown parameter was ignored";
  } catch (const EFIBClientError& e) {
    EXPECT_STREQ(e.what(), "Unknown connection parameter \"colour=blue\"");
  }
  EXPECT_FALSE(db->Connected());
}

// Parameter names are accepted both in short form and with the isc_dpb_ prefix. current_user comes
// back padded, hence the Trim.
TEST_F(EmbeddedTest, ConnectionParametersReachTheServer) {
  // The four parameters of the server's settings: role and character set are those given.
  db->DBParams().SetText("user_name=SYSDBA\npassword=secret\nsql_role_name=NONE\nlc_ctype=WIN1251");
  db->Open();
  EXPECT_EQ(Trim(Scalar("select current_user from rdb$database").AsString()), "SYSDBA");
  EXPECT_EQ(Scalar("select mon$character_set_id from mon$attachments"
                   " where mon$attachment_id = current_connection")
                .AsInteger(),
            52);  // WIN1251
  db->Close();

  // Only user_name: no character set is asked for (NONE), and the text read is still the
  // database's WIN1251 text made UTF-8.
  db->DBParams().SetText("isc_dpb_user_name=SYSDBA");
  db->Open();
  EXPECT_EQ(Scalar("select mon$character_set_id from mon$attachments"
                   " where mon$attachment_id = current_connection")
                .AsInteger(),
            0);
  EXPECT_EQ(Scalar("select NAME from CUSTOMERS where ID = 2").AsString(), "Петров Пётр Ильич");
}

// With a UTF8 connection the text arrives unconverted and must still equal the UTF-8 literal.
TEST_F(EmbeddedTest, TextInUtf8ConnectionCharacterSet) {
  db->DBParams().SetValues("lc_ctype", "UTF8");
  db->Open();
  EXPECT_EQ(Scalar("select NAME from CUSTOMERS where ID = 6").AsString(), "Шевчук Ёлка Юрьевна");
}

// Expected and ErrorPart are alternatives: ErrorPart is nullptr whenever Expected holds a value,
// and is only read when Expected is empty.
struct DialectCase {
  int Dialect;
  const char* Sql;
  Variant Expected;  // unassigned: the statement fails with Firebird's message
  const char* ErrorPart;
};

// Test names show the case: the dialect and the statement.
void PrintTo(const DialectCase& c, std::ostream* out) {
  *out << "dialect " << c.Dialect << ": " << c.Sql;
}

class DialectTest : public EmbeddedTest, public ::testing::WithParamInterface<DialectCase> {};

// The dialect is set before Open so the attachment uses it. Comparing Variants also checks the
// type: dialect 1 gives 0.5 as a double, while dialect 3 gives the 64-bit integer 0.
TEST_P(DialectTest, StatementsFollowTheConnectionsDialect) {
  const DialectCase& c = GetParam();
  db->SetSQLDialect(c.Dialect);
  db->Open();
  if (c.Expected.IsEmpty()) {
    try {
      Scalar(c.Sql);
      FAIL() << c.Sql << " ran in dialect " << c.Dialect;
    } catch (const EFIBError& e) {
      EXPECT_NE(std::string(e.what()).find(c.ErrorPart), std::string::npos) << e.what();
    }
  } else {
    EXPECT_EQ(Scalar(c.Sql), c.Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, DialectTest,
    ::testing::Values(
        // Dialect 1 divides integers as floating point and reads "..." as a string.
        DialectCase{1, "select 1/2 from rdb$database", Variant(0.5), nullptr},
        DialectCase{1, "select \"abc\" from rdb$database", Variant("abc"), nullptr},
        // Dialect 3 divides integers as (64-bit) integers and reads "..." as a quoted name.
        DialectCase{3, "select 1/2 from rdb$database", Variant(std::int64_t{0}), nullptr},
        DialectCase{3, "select \"abc\" from rdb$database", Variant(), "Column unknown"}));

// No dialect is set here, so this relies on what ConfigureEmbedded and the defaults leave. The
// column must come back as ftDateTime, not as a date alone.
TEST_F(EmbeddedTest, DialectOneDateIsADateTime) {
  db->Open();
  query->SQL().SetText("select BIRTHDAY from CUSTOMERS where ID = 1");
  query->ExecQuery();
  EXPECT_EQ(query->FieldDefs()[0].DataType, TFieldType::ftDateTime);
  // 1985-03-14 is day 31120 after 1899-12-30.
  EXPECT_EQ(query->Fields(0), Variant(TDateTime{31120.0}));
  query->Close();
}

// The read-only parameters make the insert fail with the server's read-only message, and the
// failure leaves no transaction running. Changing TRParams then takes effect on the next start
// without reopening the database, so the same prepared insert succeeds. An unknown word is refused
// by the client when the transaction starts.
TEST_F(EmbeddedTest, TransactionParametersAreApplied) {
  transaction->TRParams().SetText("read\nnowait\nrec_version\nread_committed");
  db->Open();
  query->SQL().SetText("insert into BENEFITS (ID, NAME) values (10, 'x')");
  try {
    query->ExecQuery();
    FAIL() << "a read-only transaction wrote";
  } catch (const EFIBError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(transaction->InTransaction());

  transaction->TRParams().SetText("write\nnowait\nrec_version\nread_committed");
  query->ExecQuery();
  EXPECT_EQ(query->RowsAffected(), 1);
  EXPECT_EQ(Scalar("select count(*) from BENEFITS where ID = 10").AsInteger(), 1);

  transaction->TRParams().SetText("write\nno_such_word");
  try {
    transaction->StartTransaction();
    FAIL() << "an unknown word was ignored";
  } catch (const EFIBClientError& e) {
    EXPECT_STREQ(e.what(), "Unknown transaction parameter \"no_such_word\"");
  }
}

// The ID is bound as a 32-bit integer. Between StartTransaction and Rollback or Commit the
// transaction stays open after the insert; counting afterwards shows the row gone after Rollback
// and kept after Commit.
TEST_F(EmbeddedTest, ExplicitTransactionCommitsAndRollsBack) {
  transaction->TRParams().SetText("write\nnowait\nconcurrency");
  db->Open();
  const auto insert = [&] {
    query->SQL().SetText("insert into BENEFITS (ID, NAME) values (:ID, 'tmp')");
    query->ParamByName("ID").SetValue(Variant(std::int32_t{20}));
    query->ExecQuery();
  };
  transaction->StartTransaction();
  insert();
  EXPECT_TRUE(transaction->InTransaction());  // an explicit transaction stays open
  transaction->Rollback();
  EXPECT_EQ(Scalar("select count(*) from BENEFITS where ID = 20").AsInteger(), 0);

  transaction->StartTransaction();
  insert();
  transaction->Commit();
  EXPECT_FALSE(transaction->InTransaction());
  EXPECT_EQ(Scalar("select count(*) from BENEFITS where ID = 20").AsInteger(), 1);
}

// Closing the database closes the open cursor and ends its transaction. The query keeps its SQL,
// so after reopening it runs again without being set up anew.
TEST_F(EmbeddedTest, CloseEndsAnOpenQueryAndItsTransaction) {
  db->Open();
  query->SQL().SetText("select ID from CUSTOMERS");
  query->ExecQuery();
  EXPECT_TRUE(transaction->InTransaction());
  db->Close();
  EXPECT_FALSE(query->IsOpen());
  EXPECT_FALSE(transaction->InTransaction());
  EXPECT_THROW(query->ExecQuery(), EFIBClientError);  // "Database is not connected"
  db->Open();
  query->ExecQuery();
  EXPECT_FALSE(query->Eof());
}

// Polls with a deadline of 20 s.
bool WaitFor(const std::function<bool()>& condition) {
  // Returns PollUntil's result, which the callers assert on.
  return testsupport::PollUntil(condition, std::chrono::seconds(20));
}

// Once the timeout has closed the idle connection, Scalar reconnects on its own. The 6 is the row
// count of CUSTOMERS in the test copy. The timeout is set back to 0 before the test ends.
TEST_F(EmbeddedTest, TimeoutClosesAnIdleConnectionAndTheNextStatementReopensIt) {
  db->SetTimeout(50);
  db->Open();
  ASSERT_TRUE(WaitFor([&] { return !db->Connected(); }));
  EXPECT_EQ(Scalar("select count(*) from CUSTOMERS").AsInteger(), 6);
  EXPECT_TRUE(db->Connected());
  db->SetTimeout(0);
}

// A system call that a signal interrupts leaves errno at EINTR on its thread until some later
// call fails; the thread that ends a connection may come straight from there, as the main thread
// does when a stop signal woke its event loop. Ending the connection must not depend on it.
// Parameter: true frees the database (the program's end), false closes it.
class InterruptedCallerTest : public ::testing::TestWithParam<bool> {};

// Connection bundles the copy with the database. Database is declared after Copy, so it is
// destroyed first, whichever side drops the last reference.
TEST_P(InterruptedCallerTest, TheLastConnectionToADatabaseEnds) {
  struct Connection {
    TestDatabaseCopy Copy;
    std::unique_ptr<TpFIBDatabase> Database = std::make_unique<TpFIBDatabase>(nullptr);
  };
  // Shared with the thread: should the end never come, the thread still has what it uses.
  auto connection = std::make_shared<Connection>();
  testsupport::ConfigureEmbedded(*connection->Database, connection->Copy);
  connection->Database->Open();

  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  // The lambda is mutable because set_value is a non-const member of the promise it captured by
  // move. errno is set to EINTR on this thread just before the connection is ended.
  std::thread caller([connection, freeIt = GetParam(), ended = std::move(ended)]() mutable {
    errno = EINTR;
    if (freeIt)
      connection->Database.reset();
    else
      connection->Database->Close();
    ended.set_value();
  });
  // Up to 60 s for the end to return; past that the process exits at once instead of hanging.
  if (endedFuture.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "ending the connection did not return";
    // The stuck call holds the client library, whose own end at exit would wait for it for ever.
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  // Joined only once the promise is fulfilled, so this cannot block.
  caller.join();
  // Only in the Close case does the database still exist to be asked.
  if (!GetParam()) {
    EXPECT_FALSE(connection->Database->Connected());
  }
}

// Names the two instances Freed and Closed.
INSTANTIATE_TEST_SUITE_P(CloseAndFree, InterruptedCallerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Freed" : "Closed"; });

// While first lives, constructing a second handler throws.
TEST(ErrorHandlerTest, OnlyOneErrorHandlerPerProcess) {
  TpFibErrorHandler first(nullptr);
  EXPECT_THROW(TpFibErrorHandler second(nullptr), EFIBClientError);
}

// KindOf classifies by the error's code and by whether the connection had been established.
// isc_network_error counts as a lost connection only when it had been; isc_io_error is not mapped
// to any special kind.
TEST(ErrorHandlerTest, KindsFollowTheFirebirdCodes) {
  const auto kindOf = [](std::intptr_t code, bool established) {
    return TpFibErrorHandler::KindOf(EFIBError("x", -1, {code}), established);
  };
  EXPECT_EQ(kindOf(isc_net_read_err, true), keLostConnect);
  EXPECT_EQ(kindOf(isc_network_error, true), keLostConnect);
  EXPECT_EQ(kindOf(isc_att_shutdown, true), keLostConnect);
  // A connection that cannot be made was never lost.
  EXPECT_EQ(kindOf(isc_network_error, false), keOther);
  EXPECT_EQ(kindOf(isc_except, true), keException);
  EXPECT_EQ(kindOf(isc_login, false), keSecurity);
  EXPECT_EQ(kindOf(isc_unique_key_violation, true), keUniqueViolation);
  EXPECT_EQ(kindOf(isc_foreign_key, true), keForeignKey);
  EXPECT_EQ(kindOf(isc_check_constraint, true), keCheck);
  EXPECT_EQ(kindOf(isc_io_error, true), keOther);
}

}  // namespace

namespace {

// Deleting the transaction clears both of db's links to it, and deleting the logger clears
// SQLLogger. Likewise, destroying the database at the end of the inner block clears the query's
// Database, so ExecQuery then fails on the client side.
TEST(ComponentLinksTest, FreedComponentsAreForgotten) {
  TpFIBDatabase db(nullptr);
  auto* transaction = new TpFIBTransaction(nullptr);
  auto* logger = new TFIBSQLLogger(nullptr);
  db.SetDefaultTransaction(transaction);
  db.SetDefaultUpdateTransaction(transaction);
  db.SetSQLLogger(logger);
  EXPECT_EQ(transaction->DefaultDatabase(), &db);
  delete transaction;
  delete logger;
  EXPECT_EQ(db.DefaultTransaction(), nullptr);
  EXPECT_EQ(db.DefaultUpdateTransaction(), nullptr);
  EXPECT_EQ(db.SQLLogger(), nullptr);

  TpFIBQuery query(nullptr);
  {
    TpFIBDatabase other(nullptr);
    query.SetDatabase(&other);
  }
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_THROW(query.ExecQuery(), EFIBClientError);  // "Database not assigned"
}

}  // namespace
