/*
 * Lost-connection tests against a Firebird server private to each test, which the tests kill and
 * restart while db is attached to it. The fixture starts the server, points db at a database copy
 * in the server's data directory, and binds the guest-lookup query to the VIP card; GuestName runs
 * that query once and closes it. The cases cover AutoReconnect with laWaitRestore and an error
 * handler that suppresses the loss, the default closing action, no AutoReconnect, and a restore
 * wait that runs out.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "pFibErrorHandler.h"

namespace {

using testsupport::PrivateFirebirdServer;
using testsupport::TestDatabaseCopy;

// A server of the test's own, killed and restarted while a database is connected to it.
class LostConnectionTest : public ::testing::Test {
 protected:
  // copy needs the server's data directory, so server must be declared before copy: members are
  // initialised in declaration order, not the order of this list.
  LostConnectionTest() : copy(server.Endpoint().DataDir) {
    server.Start();
    server.Endpoint().Configure(*db, copy);
    db->SetDefaultTransaction(transaction);
    query->SetDatabase(db);
    query->SQL().SetText("select NAME from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
    query->ParamByName("CARDDATA").SetAsString(testsupport::kCardVip);
  }

  // An exception from ExecQuery skips Close; the tests rely on the components' own handling after
  // a lost connection.
  std::string GuestName() {
    query->ExecQuery();
    std::string name = query->Fields(0).AsString();
    query->Close();
    return name;
  }

  PrivateFirebirdServer server;
  TestDatabaseCopy copy;
  TComponent owner{nullptr};
  TpFIBDatabase* db = new TpFIBDatabase(&owner);
  TpFIBTransaction* transaction = new TpFIBTransaction(&owner);
  TpFIBQuery* query = new TpFIBQuery(&owner);
};

// What the server's data module does: AutoReconnect, laWaitRestore, and the error handler that
// suppresses lost connections.
TEST_F(LostConnectionTest, WaitRestoreReattachesAndTheNextStatementSucceeds) {
  // The wait for restore is 60000. OnLostConnect fires once per loss and restarts the server while
  // the connection waits for it.
  db->SetAutoReconnect(true);
  db->SetWaitForRestoreConnect(60000);
  int lostCalls = 0;
  db->OnLostConnect = [&](TpFIBDatabase* database, const Exception& e,
                          TOnLostConnectActions& actions, bool& doRaise) {
    EXPECT_EQ(database, db);
    EXPECT_FALSE(std::string(e.what()).empty());
    ++lostCalls;
    server.StartAsync();  // the database comes back while the connection waits for it
    actions = laWaitRestore;
    doRaise = false;
  };
  TpFibErrorHandler handler(nullptr);
  std::vector<TKindIBError> kinds;
  handler.OnFIBErrorEvent = [&](TObject*, EFIBError&, TKindIBError kind, bool& doRaise) {
    kinds.push_back(kind);
    if (kind == keLostConnect)
      doRaise = false;
  };

  db->Open();
  EXPECT_EQ(GuestName(), "Иванова Анна Сергеевна");
  server.Kill();

  EXPECT_THROW(GuestName(), EAbort);  // suppressed: no EFIBError, and no false success
  EXPECT_EQ(lostCalls, 1);
  EXPECT_EQ(kinds, std::vector<TKindIBError>{keLostConnect});
  EXPECT_TRUE(db->Connected());  // reattached while waiting
  EXPECT_FALSE(transaction->InTransaction());

  EXPECT_EQ(GuestName(), "Иванова Анна Сергеевна");
  EXPECT_EQ(lostCalls, 1);
}

// With no OnLostConnect handler the statement raises and the connection is left closed. With
// AutoReconnect on, the next statement reopens it once the server is back.
TEST_F(LostConnectionTest, UnhandledLostConnectionRaisesAndAutoReconnectReopensLater) {
  db->SetAutoReconnect(true);
  db->Open();
  EXPECT_EQ(GuestName(), "Иванова Анна Сергеевна");
  server.Kill();
  try {
    GuestName();
    FAIL() << "a statement on a dead server succeeded";
  } catch (const EFIBError& e) {
    EXPECT_EQ(TpFibErrorHandler::KindOf(e, true), keLostConnect) << e.what();
  }
  EXPECT_FALSE(db->Connected());  // laCloseConnect by default

  server.Start();
  EXPECT_EQ(GuestName(), "Иванова Анна Сергеевна");  // reopened by the statement
  EXPECT_TRUE(db->Connected());
}

// Without AutoReconnect, the statement after the restart fails on the client side until Open is
// called explicitly.
TEST_F(LostConnectionTest, WithoutAutoReconnectTheConnectionStaysClosed) {
  db->Open();
  server.Kill();
  EXPECT_THROW(GuestName(), EFIBError);
  server.Start();
  EXPECT_THROW(GuestName(), EFIBClientError);  // "Database is not connected"
  db->Open();
  EXPECT_EQ(GuestName(), "Иванова Анна Сергеевна");
}

// The server is never restarted here, so the 300 wait runs out: the statement still raises
// EFIBError and the database ends closed.
TEST_F(LostConnectionTest, WaitRestoreGivesUpAfterWaitForRestoreConnect) {
  db->SetWaitForRestoreConnect(300);
  db->OnLostConnect = [](TpFIBDatabase*, const Exception&, TOnLostConnectActions& actions, bool&) {
    actions = laWaitRestore;
  };
  db->Open();
  server.Kill();
  EXPECT_THROW(GuestName(), EFIBError);
  EXPECT_FALSE(db->Connected());
}

}  // namespace
