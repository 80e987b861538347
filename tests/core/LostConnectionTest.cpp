// The road of a lost database connection: the Firebird server goes away and comes back while the
// server core serves; the core goes on answering lookups without being restarted.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "CoreTestSupport.h"
#include "kbmMWFIBConnectionPool.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

using namespace core_test;

namespace {

// "OK" when the lookup answers the guest, otherwise what it answered.
std::string Lookup(int port) {
  Client kiosk(port, "ZIPPED");
  const std::string answer =
      kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}).AsString();
  if (answer == "OK" && kiosk.ResultTable().Records.size() != 1)
    return "OK without the guest";
  return answer;
}

}  // namespace

// A core prepared on a copy of the test database that a Firebird server of the test's own
// serves; the tests start serving and then take the Firebird server away.
class LostConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start();
    const testsupport::ServerEndpoint& endpoint = server.Endpoint();
    copy.emplace(endpoint.DataDir);
    WriteSettingsFile(ServerSettings(endpoint, *copy));
    module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    module->InitServer();
  }

  // Starts serving and returns the port kiosks use.
  int Serve() {
    module->SetActive(true);
    return LoadBalancingPort(*module);
  }

  ProgramFolderScope folder;
  testsupport::PrivateFirebirdServer server;
  std::optional<testsupport::TestDatabaseCopy> copy;
  std::unique_ptr<TdmKVServer> module;
};

TEST_F(LostConnectionTest, LookupsSucceedAgainAfterTheDatabaseServerRestarts) {
  const int port = Serve();
  ASSERT_EQ(Lookup(port), "OK");

  server.Kill();
  server.Start();

  // The pooled connections notice the break on their next use; within a few lookups every
  // answer is a guest again, and the core was never restarted.
  EXPECT_TRUE(Eventually([&] { return Lookup(port) == "OK"; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Lookup(port), "OK");
  EXPECT_TRUE(module->Active());
}

TEST_F(LostConnectionTest, AStoppedDatabaseServerEndsALookupWithAClearErrorAndServingGoesOn) {
  // Shorter than the product's, so that the test is quick; the road is the same.
  module->PoolRead->OperationTimeout = 3;
  const int port = Serve();
  ASSERT_EQ(Lookup(port), "OK");

  // The server stops answering, its connections stay open. The lookup ends with an answer
  // that says so, before the kiosk's own time-out (the client's 60 s) gives up on it.
  server.Signal(SIGSTOP);
  const std::string answer = Lookup(port);
  EXPECT_NE(answer.find("did not answer"), std::string::npos) << answer;
  // The next lookup needs a new connection, which the stopped server does not accept either.
  const std::string second = Lookup(port);
  EXPECT_NE(second.find("did not answer"), std::string::npos) << second;
  // Stopping the core returns while the database still does not answer.
  module->SetActive(false);
  EXPECT_FALSE(module->Active());

  server.Signal(SIGCONT);
  const int again = Serve();
  EXPECT_TRUE(Eventually([&] { return Lookup(again) == "OK"; }));
}
