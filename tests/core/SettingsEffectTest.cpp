// The values of the settings file take effect when the server is prepared and serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "ServerPorts.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

using namespace core_test;

namespace {

TEST(SettingsEffectTest, MovedMainTransportServesFromTheNamedDatabase) {
  ProgramFolderScope folder;
  testsupport::TestDatabaseCopy copy;
  std::unique_ptr<TdmKVServer> module;
  const int port = testsupport::StartOnServerPorts(1, [&](const std::vector<int>& ports) {
    module.reset();
    WriteSettingsFile("[Connection]\nDBName=" + copy.Path() +
                      "\n[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(ports[0]) +
                      "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n[FileService]\n"
                      "FileServiceRootPath=" +
                      (ProgramFolder() / "Files/").string() + "\n");
    module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    module->InitServer();
    try {
      module->SetActive(true);
    } catch (const std::exception&) {
      testsupport::ThrowIfTaken(getpid(), ports);  // then another start on another port
      throw;
    }
  })[0];
  ASSERT_NE(port, 3005);
  EXPECT_EQ(module->pFIBDatabase->DBName(), copy.Path());
  EXPECT_TRUE(module->pFIBDatabase->Connected());
  EXPECT_EQ(MainPort(*module), port);

  Client kiosk(port, "STANDARD");
  EXPECT_EQ(kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
  const TkbmTableContent table = kiosk.ResultTable();
  ASSERT_EQ(table.Records.size(), 1u);
  bool nameFound = false;
  for (std::size_t i = 0; i < table.FieldDefs.size(); ++i)
    if (SameText(table.FieldDefs[i].Name, "NAME")) {
      EXPECT_EQ(table.Records[0][i].AsString(), VipGuestName);
      nameFound = true;
    }
  EXPECT_TRUE(nameFound);
  // The file afterwards names the port in force.
  EXPECT_NE(ReadSettingsFile().find("Port=" + std::to_string(port) + "\n"), std::string::npos);
}

}  // namespace
