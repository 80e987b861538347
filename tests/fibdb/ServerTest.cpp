/*
 * Runs the database layer against the Firebird server shared by the test run instead of the
 * embedded engine. SetUp fails each test when no server is available, places a fresh database copy
 * in the server's data directory and lets the endpoint configure the connection. The tests then
 * check lookups with blobs, procedure exceptions, login failures, a missing database file and
 * dialect 3 arithmetic.
 */
#include <gtest/gtest.h>

#include <ibase.h>
#include <iberror.h>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "pFibErrorHandler.h"

namespace {

using testsupport::ServerEndpoint;
using testsupport::TestDatabaseCopy;

// Tests through the Firebird server of the test run (scripts/test starts it).
class ServerTest : public ::testing::Test {
 protected:
  // The ASSERT stops the test before any connection is tried; the copy goes into server.DataDir so
  // the server process can open the file.
  void SetUp() override {
    const auto shared = testsupport::SharedServer();
    ASSERT_TRUE(shared.has_value()) << testsupport::kNoSharedServer;
    server = *shared;
    copy = std::make_unique<TestDatabaseCopy>(server.DataDir);
    server.Configure(*db, *copy);
    db->SetDefaultTransaction(transaction);
    query->SetDatabase(db);
  }

  ServerEndpoint server;
  std::unique_ptr<TestDatabaseCopy> copy;
  TComponent owner{nullptr};
  TpFIBDatabase* db = new TpFIBDatabase(&owner);
  TpFIBTransaction* transaction = new TpFIBTransaction(&owner);
  TpFIBQuery* query = new TpFIBQuery(&owner);
};

TEST_F(ServerTest, GuestThroughTheServer) {
  // The name is in Firebird's host/port:path form, so the connection goes to the endpoint's port
  // on the local host.
  EXPECT_EQ(db->DBName(), "127.0.0.1/" + std::to_string(server.Port) + ":" + copy->Path());
  db->Open();
  EXPECT_TRUE(db->Connected());
  query->SQL().SetText("select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardPng);
  query->ExecQuery();
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Петров Пётр Ильич");
  EXPECT_EQ(query->FieldByName("BENEFITNAME").AsString(), "Бесплатный кофе");
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-petrov.png"));
  query->Close();
  db->Close();
  EXPECT_FALSE(db->Connected());
}

TEST_F(ServerTest, ProcedureExceptionThroughTheServer) {
  db->Open();
  query->SQL().SetText("select * from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
  query->ParamByName("CARDDATA").SetAsString(testsupport::kCardBlocked);
  try {
    query->ExecQuery();
    FAIL() << "the blocked card opened";
  } catch (const EFIBError& e) {
    EXPECT_NE(std::string(e.what()).find(testsupport::kBlockedCardMessage), std::string::npos)
        << e.what();
  }
}

TEST_F(ServerTest, WrongPasswordRaisesFirebirdsMessage) {
  db->DBParams().SetValues("password", "not-the-password");
  TpFibErrorHandler handler(nullptr);
  std::vector<TKindIBError> kinds;
  // The handler sees the login failure once, classified as keSecurity, before Open throws.
  handler.OnFIBErrorEvent = [&](TObject*, EFIBError&, TKindIBError kind, bool&) {
    kinds.push_back(kind);
  };
  try {
    db->Open();
    FAIL() << "a wrong password was accepted";
  } catch (const EFIBError& e) {
    EXPECT_STREQ(e.what(),
                 "Your user name and password are not defined. Ask your database administrator "
                 "to set up a Firebird login.");
    // The text is the server's own login message, and IBErrorCode gives the status code isc_login.
    EXPECT_EQ(e.IBErrorCode(), isc_login);
  }
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(kinds, std::vector<TKindIBError>{keSecurity});
}

TEST_F(ServerTest, OnlyAUserNameLeavesNoPasswordToLogIn) {
  // A DBParams of one line replaces all four: no password goes to the server.
  db->DBParams().SetText("user_name=" + server.User);
  try {
    db->Open();
    FAIL() << "connected without a password";
  } catch (const EFIBError& e) {
    EXPECT_EQ(e.IBErrorCode(), isc_login) << e.what();
  }
}

TEST_F(ServerTest, MissingDatabaseRaisesFirebirdsMessage) {
  const std::string missing = server.DataDir + "/no-such-database.fdb";
  // DatabaseName builds the server-side name for a path with no file behind it; the error text
  // must include that path.
  db->SetDBName(server.DatabaseName(missing));
  try {
    db->Open();
    FAIL() << "a missing database opened";
  } catch (const EFIBError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    EXPECT_TRUE(e.HasErrorCode(isc_io_error)) << e.what();
  }
}

TEST_F(ServerTest, DialectThreeThroughTheServer) {
  // Dialect 3 divides integers as integers, so 1/2 is 0 and comes back as a 64-bit integer, where
  // dialect 1 would give a floating result.
  db->SetSQLDialect(3);
  db->Open();
  query->SQL().SetText("select 1/2 from rdb$database");
  query->ExecQuery();
  EXPECT_EQ(query->Fields(0), Variant(std::int64_t{0}));
}

}  // namespace
