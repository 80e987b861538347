// The values of the settings file take effect when the server is prepared and serves.
#include <gtest/gtest.h>

#include <string>

#include "CoreTestSupport.h"
#include "TestProcess.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

using namespace core_test;

namespace {

TEST(SettingsEffectTest, MovedMainTransportServesFromTheNamedDatabase) {
  ProgramFolderScope folder;
  testsupport::TestDatabaseCopy copy;
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 3005);
  WriteSettingsFile("[Connection]\nDBName=" + copy.Path() +
                    "\n[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                    "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n[FileService]\n"
                    "FileServiceRootPath=" +
                    (ProgramFolder() / "Files/").string() + "\n");
  TdmKVServer module(nullptr, "STANDARD");
  module.InitServer();
  EXPECT_EQ(module.pFIBDatabase->DBName(), copy.Path());
  EXPECT_TRUE(module.pFIBDatabase->Connected());
  module.SetActive(true);
  EXPECT_EQ(MainPort(module), port);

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
