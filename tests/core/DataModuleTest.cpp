// The server data module against the venue's test database and real loopback clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "FIBSQLLogger.h"
#include "kbmMWFIBConnectionPool.h"
#include "kbmMWFileService.h"
#include "kbmMWLoadBalancer.h"
#include "kbmMWPooledSession.h"
#include "kbmMWServer.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "udmKVServer.h"

using namespace core_test;

namespace {

// Members initialise in declaration order: Folder redirects the program path first, then Copy
// makes the database copy, and Database reads Copy.Path() only after Copy exists.
class DataModuleTest : public ::testing::Test {
 protected:
  // Destroys the module while the database copy and the program folder still exist, since fixture
  // members outlive TearDown.
  void TearDown() override { Module.reset(); }

  // A module whose module connection counts its connects.
  TdmKVServer& CreateModule(const std::string& mainFormat) {
    Module = std::make_unique<TdmKVServer>(nullptr, mainFormat);
    // The module's own handler is copied first so the wrapper can still run it after counting.
    // Without the copy, whatever the module does after a connect would be lost.
    auto afterConnect = Module->pFIBDatabase->AfterConnect;
    // Capturing this is sound because the lambda belongs to Module, which the fixture owns and
    // destroys first.
    Module->pFIBDatabase->AfterConnect = [this, afterConnect](TObject* Sender) {
      ++Connects;
      afterConnect(Sender);
    };
    return *Module;
  }

  // The order is required: InitServer reads the settings file, so the file must be written first,
  // and SetActive starts listening only on a prepared module.
  TdmKVServer& ServingModule(const std::string& mainFormat, const std::string& extra = "") {
    WriteSettingsFile(ServingSettings(Database, extra));
    TdmKVServer& module = CreateModule(mainFormat);
    module.InitServer();
    module.SetActive(true);
    return module;
  }

  ProgramFolderScope Folder;
  testsupport::TestDatabaseCopy Copy;
  const std::string Database = Copy.Path();
  std::unique_ptr<TdmKVServer> Module;
  // Counts connects across every module a test creates; it is not reset between loop iterations.
  int Connects = 0;
};

// Each call opens a fresh client, so a refused earlier client cannot affect the result.
bool LookupWorks(int port, const std::string& format) {
  Client client(port, format);
  return client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}) == Variant("OK");
}

}  // namespace

// Checks the state a module has straight after construction, before InitServer has read any
// settings.
TEST_F(DataModuleTest, ComponentsCarryTheirSettings) {
  TdmKVServer& module = CreateModule("STANDARD");
  const char* names[] = {"transWrite",
                         "transReadonly",
                         "pFIBDatabase",
                         "FIBSQLMonitor",
                         "PoolRead",
                         "PooledSessionRead",
                         "kbmMWServer",
                         "kbmMWTCPIPIndyServerTransport",
                         "kbmMWInterbaseMetaData",
                         "seq",
                         "kbmMWBestFitLoadBalancer",
                         "kbmMWWinPerfMonStats",
                         "LoadBalancingTransport",
                         "kbmMWTCPIPIndyClientTransport",
                         "FIBSQLLogger",
                         "kbmMWFilePool",
                         "pFibErrorHandler1",
                         "kbmMWBinaryStreamFormat1",
                         "PooledSessionWrite",
                         "PoolWrite"};
  // Asserting the count first keeps the loop from indexing components that do not exist.
  ASSERT_EQ(module.ComponentCount(), 20);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(module.Components(i)->Name(), names[i]);

  EXPECT_EQ(module.pFIBDatabase->DBParams().Lines(),
            (std::vector<std::string>{"user_name=SYSDBA", "password=plumtower",
                                      "sql_role_name=NONE", "lc_ctype=WIN1251"}));
  EXPECT_EQ(module.pFIBDatabase->SQLDialect(), 1);
  EXPECT_TRUE(module.pFIBDatabase->AutoReconnect());
  EXPECT_EQ(module.pFIBDatabase->WaitForRestoreConnect(), 5000);
  EXPECT_EQ(module.pFIBDatabase->DefaultTransaction(), module.transReadonly);
  EXPECT_EQ(module.pFIBDatabase->DefaultUpdateTransaction(), module.transWrite);
  EXPECT_EQ(module.transReadonly->TRParams().Lines(),
            (std::vector<std::string>{"read", "nowait", "rec_version", "read_committed"}));
  EXPECT_EQ(module.transWrite->TRParams().Lines(),
            (std::vector<std::string>{"write", "nowait", "rec_version", "read_committed"}));
  EXPECT_EQ(module.PoolRead->MaxConnections, 10);
  EXPECT_EQ(module.PoolWrite->MaxConnections, 10);
  EXPECT_EQ(module.PooledSessionRead->SessionName(), "TARNWELL_SESSION");
  EXPECT_EQ(module.PooledSessionWrite->SessionName(), "TARNWELL_SESSION_WRITE");
  EXPECT_EQ(module.kbmMWServer->CPUAffinityMask, 1u);
  EXPECT_EQ(module.kbmMWServer->GarbageInterval, 60);
  EXPECT_EQ(module.kbmMWServer->ShutdownWait, 60);
  EXPECT_FALSE(module.kbmMWServer->EnableDefaultService);
  EXPECT_FALSE(module.kbmMWServer->EarlyAuthentication);
  // Before InitServer the module is inactive and neither service definition exists.
  EXPECT_FALSE(module.Active());
  EXPECT_EQ(module.sd, nullptr);
  EXPECT_EQ(module.sdReportTemplates, nullptr);
  EXPECT_EQ(module.FIBSQLLogger->ApplicationID(), "Fenwold Server");
  EXPECT_EQ(module.kbmMWTCPIPIndyClientTransport->Port, 3001);
  EXPECT_FALSE(module.kbmMWBestFitLoadBalancer->Active);
}

// The two programs differ in the main transport's stream format only.
TEST_F(DataModuleTest, TransportsOfBothPrograms) {
  struct Case {
    const char* mainFormat;
  };
  // Each case builds a new module and resets it at the end, so the cases share nothing. Only the
  // main transport's stream format differs between them.
  for (const Case c : {Case{"ZIPPED"}, Case{"STANDARD"}}) {
    SCOPED_TRACE(c.mainFormat);
    TdmKVServer& module = CreateModule(c.mainFormat);
    const TkbmMWTCPIPIndyServerTransport& main = *module.kbmMWTCPIPIndyServerTransport;
    const TkbmMWTCPIPIndyServerTransport& balancing = *module.LoadBalancingTransport;
    // Asserted so that Bindings[0] below is valid.
    ASSERT_EQ(main.Bindings.size(), 1u);
    ASSERT_EQ(balancing.Bindings.size(), 1u);
    EXPECT_EQ(main.Bindings[0].IP, "0.0.0.0");
    // These are the built-in bindings; the serving tests replace them with Port=0 through the
    // settings file.
    EXPECT_EQ(main.Bindings[0].Port, 3005);
    EXPECT_EQ(balancing.Bindings[0].IP, "0.0.0.0");
    EXPECT_EQ(balancing.Bindings[0].Port, 3000);
    EXPECT_EQ(main.StreamFormat, c.mainFormat);
    EXPECT_EQ(balancing.StreamFormat, "ZIPPED");
    EXPECT_TRUE(main.VerifyTransfer);
    EXPECT_TRUE(balancing.VerifyTransfer);
    EXPECT_EQ(main.Server(), module.kbmMWServer);
    EXPECT_EQ(balancing.Server(), module.kbmMWServer);
    Module.reset();
  }
}

// InitServer alone registers both services and connects once, but it does not start serving. The
// extra line has no header, so it falls in the [FileService] section.
TEST_F(DataModuleTest, InitServerRegistersBothServicesAndOpensTheDatabase) {
  WriteSettingsFile(ServingSettings(Database, "FileServiceBlockSize=4096\n"));
  TdmKVServer& module = CreateModule("ZIPPED");
  module.InitServer();

  ASSERT_NE(module.sd, nullptr);
  EXPECT_EQ(module.sd->ServiceName(), "VORMEX_QUERYSERVICE");
  EXPECT_EQ(module.sd->ServiceVersion(), "kbmMW_1.0");
  EXPECT_EQ(module.sd->DescriptionAbstract(), "Data Service");
  EXPECT_EQ(module.sd->Flags(), TkbmMWServiceFlags{mwsfListed});
  EXPECT_FALSE(module.sd->IsDefault());
  EXPECT_EQ(module.sd->RequestTimeout(), 0);
  ASSERT_NE(module.sdReportTemplates, nullptr);
  EXPECT_EQ(module.sdReportTemplates->ServiceName(), "VORMEX_FILESERVICE");
  EXPECT_EQ(module.sdReportTemplates->ServiceVersion(), "kbmMW_1.0");
  EXPECT_EQ(module.sdReportTemplates->Flags(), TkbmMWServiceFlags{mwsfListed});
  // This is the same path ServingSettings wrote, trailing slash included.
  EXPECT_EQ(module.sdReportTemplates->RootPath, (ProgramFolder() / "Files/").string());
  EXPECT_EQ(module.sdReportTemplates->BlockSize(), 4096);
  EXPECT_FALSE(module.sdReportTemplates->ListAttributesOptional);
  EXPECT_EQ(module.sdReportTemplates->StorageAttributes, 32);
  EXPECT_EQ(module.sdReportTemplates->RequestTimeout(), 0);
  EXPECT_TRUE(module.pFIBDatabase->Connected());
  EXPECT_EQ(Connects, 1);
  EXPECT_FALSE(module.pFIBDatabase->UseLoginPrompt());
  EXPECT_FALSE(module.Active());
}

// Switching off a module that never served must not throw. A second switch-on must not rebind,
// which the unchanged system-chosen ports show, because a rebind could be given other ports.
TEST_F(DataModuleTest, ActiveTwiceOrInactiveTwiceChangesNothing) {
  WriteSettingsFile(ServingSettings(Database));
  TdmKVServer& module = CreateModule("STANDARD");
  module.InitServer();
  EXPECT_NO_THROW(module.SetActive(false));
  EXPECT_FALSE(module.Active());

  module.SetActive(true);
  const int mainPort = MainPort(module);
  const int balancingPort = LoadBalancingPort(module);
  EXPECT_NO_THROW(module.SetActive(true));
  EXPECT_TRUE(module.Active());
  EXPECT_EQ(MainPort(module), mainPort);
  EXPECT_EQ(LoadBalancingPort(module), balancingPort);
  EXPECT_TRUE(LookupWorks(mainPort, "STANDARD"));
}

TEST_F(DataModuleTest, StoppingClosesBothPortsAndStartingReopensThem) {
  TdmKVServer& module = ServingModule("ZIPPED");
  EXPECT_TRUE(LookupWorks(MainPort(module), "ZIPPED"));
  EXPECT_TRUE(LookupWorks(LoadBalancingPort(module), "ZIPPED"));
  // Kept so the restart can be checked to reuse the same definition instead of registering a new
  // one.
  TkbmMWServiceDefinition* const definition = module.sd;

  module.SetActive(false);
  EXPECT_FALSE(module.Active());
  EXPECT_FALSE(module.kbmMWTCPIPIndyServerTransport->Listening());
  EXPECT_FALSE(module.LoadBalancingTransport->Listening());
  // Stopping leaves the database open. Connects staying at 1 after the restart shows that starting
  // again does not reconnect.
  EXPECT_TRUE(module.pFIBDatabase->Connected());

  module.SetActive(true);
  EXPECT_TRUE(module.Active());
  EXPECT_TRUE(LookupWorks(MainPort(module), "ZIPPED"));
  EXPECT_TRUE(LookupWorks(LoadBalancingPort(module), "ZIPPED"));
  EXPECT_EQ(module.sd, definition);
  EXPECT_TRUE(module.pFIBDatabase->Connected());
  EXPECT_EQ(Connects, 1);
}

// After stopping, a client on either former port gets "Connection lost.". The balancing client
// uses ZIPPED to match that transport's format.
TEST_F(DataModuleTest, StoppedServerRefusesConnections) {
  TdmKVServer& module = ServingModule("STANDARD");
  const int mainPort = MainPort(module);
  const int balancingPort = LoadBalancingPort(module);
  module.SetActive(false);
  Client main(mainPort, "STANDARD");
  EXPECT_EQ(main.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), "Connection lost.");
  Client balancing(balancingPort, "ZIPPED");
  EXPECT_EQ(balancing.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}),
            "Connection lost.");
}

// The second InitServer runs with the database closed and a changed settings file. It reads the
// new ShutdownWait and writes its defaults back to the file before failing with "already
// registered". It never reconnects: Connects stays 1 and the database stays closed.
TEST_F(DataModuleTest, SecondInitServerFailsAfterRewritingTheSettings) {
  WriteSettingsFile(ServingSettings(Database));
  TdmKVServer& module = CreateModule("STANDARD");
  module.InitServer();
  TkbmMWServiceDefinition* const definition = module.sd;
  TkbmMWFileServiceDefinition* const files = module.sdReportTemplates;
  module.pFIBDatabase->Close();
  WriteSettingsFile(ServingSettings(Database, "[Server]\nShutdownWait=7\n"));

  try {
    module.InitServer();
    FAIL() << "a second InitServer must fail";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("already registered"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(module.kbmMWServer->ShutdownWait, 7);
  const std::string settings = ReadSettingsFile();
  EXPECT_NE(settings.find("ConnectionPool"), std::string::npos) << settings;
  EXPECT_NE(settings.find("CollectServiceInterval=600"), std::string::npos) << settings;
  EXPECT_EQ(module.sd, definition);
  EXPECT_EQ(module.sdReportTemplates, files);
  EXPECT_FALSE(module.pFIBDatabase->Connected());
  EXPECT_EQ(Connects, 1);
}

// The refusal comes after both services are registered and the root path is set, but before the
// database is opened. A size of exactly 64 is accepted unchanged.
TEST_F(DataModuleTest, BlockSizeUnder64StopsThePreparation) {
  struct Case {
    int blockSize;
    bool accepted;
  };
  for (const Case c : {Case{63, false}, Case{64, true}}) {
    SCOPED_TRACE(c.blockSize);
    WriteSettingsFile(
        ServingSettings(Database, "FileServiceBlockSize=" + std::to_string(c.blockSize) + "\n"));
    TdmKVServer& module = CreateModule("STANDARD");
    if (c.accepted) {
      module.InitServer();
      EXPECT_EQ(module.sdReportTemplates->BlockSize(), 64);
      EXPECT_TRUE(module.pFIBDatabase->Connected());
    } else {
      try {
        module.InitServer();
        FAIL() << "block size 63 must be refused";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid blocksize (min. 64 bytes)");
      }
      ASSERT_NE(module.sd, nullptr);
      ASSERT_NE(module.sdReportTemplates, nullptr);
      EXPECT_EQ(module.sdReportTemplates->RootPath, (ProgramFolder() / "Files/").string());
      EXPECT_FALSE(module.pFIBDatabase->Connected());
    }
    // Each case then starts from a new module and a rewritten settings file.
    Module.reset();
  }
}

TEST_F(DataModuleTest, DatabaseDownLeavesServicesRegisteredAndLookupsAnswerTheError) {
  // A database server address where no server listens.
  WriteSettingsFile(ServingSettings("127.0.0.1/1:" + Database));
  TdmKVServer& module = CreateModule("STANDARD");
  std::string failure;
  try {
    module.InitServer();
  } catch (const EFIBError& e) {
    failure = e.Message();
  }
  ASSERT_FALSE(failure.empty()) << "InitServer must fail with the database's error";
  EXPECT_NE(module.sd, nullptr);
  EXPECT_NE(module.sdReportTemplates, nullptr);
  EXPECT_FALSE(module.pFIBDatabase->Connected());

  // Serving starts even though InitServer failed. Each lookup answers with the database's error
  // text as its value and empty result data.
  module.SetActive(true);
  // Two rounds show that a lookup does not reconnect either; the database is still closed
  // afterwards.
  for (int i = 0; i < 2; ++i) {
    Client client(MainPort(module), "STANDARD");
    const Variant answer = client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)});
    EXPECT_EQ(answer.AsString(), failure);
    EXPECT_TRUE(client.ResultBytes().empty());
  }
  EXPECT_FALSE(module.pFIBDatabase->Connected());
}

// The service program's main transport reads "STANDARD" streams; a kiosk speaks "ZIPPED".
TEST_F(DataModuleTest, ZippedClientIsServedWhereTheFormatsMatch) {
  struct Case {
    const char* mainFormat;
    bool servedOnMain;
  };
  // A STANDARD main transport refuses a ZIPPED kiosk and a ZIPPED one serves it, while the
  // balancing transport, always ZIPPED, serves in both cases.
  for (const Case c : {Case{"STANDARD", false}, Case{"ZIPPED", true}}) {
    SCOPED_TRACE(c.mainFormat);
    TdmKVServer& module = ServingModule(c.mainFormat);
    EXPECT_TRUE(LookupWorks(LoadBalancingPort(module), "ZIPPED"));
    Client kiosk(MainPort(module), "ZIPPED");
    const std::string failure = kiosk.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)});
    if (c.servedOnMain)
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure, "");
    // The refused client does not disturb anyone else.
    EXPECT_TRUE(LookupWorks(MainPort(module), c.mainFormat));
    // Reset so the next case's ServingModule builds a module from scratch.
    Module.reset();
  }
}

// Neither transport binds 3011, and a kiosk there gets "Connection lost.". This assumes nothing
// else on the machine listens on that port.
TEST_F(DataModuleTest, NoTransportListensOnTheKioskDefaultPort) {
  TdmKVServer& module = ServingModule("ZIPPED");
  EXPECT_NE(MainPort(module), 3011);
  EXPECT_NE(LoadBalancingPort(module), 3011);
  Client kiosk(3011, "ZIPPED");
  EXPECT_EQ(kiosk.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), "Connection lost.");
}

TEST_F(DataModuleTest, RequestsOfAnotherAccountAreRefused) {
  TdmKVServer& module = ServingModule("STANDARD");
  struct Case {
    const char* userName;
    const char* password;
    bool served;
  };
  // Only the exact default account is served. A changed digit, an added digit, an empty password,
  // an upper-cased user name and an empty account are all refused, so the user name comparison is
  // case-sensitive.
  for (const Case c : {Case{KioskUserName, KioskPassword, true}, Case{KioskUserName, "947", false},
                       Case{KioskUserName, "9460", false}, Case{KioskUserName, "", false},
                       Case{"_RESOURCES_", KioskPassword, false}, Case{"", "", false}}) {
    SCOPED_TRACE(std::string(c.userName) + "/" + c.password);
    Client client(MainPort(module), "STANDARD", c.userName, c.password);
    const std::string failure = client.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)});
    EXPECT_EQ(failure, c.served ? "" : "Not authenticated");
  }
}

// An [Authentication] section in the settings replaces the default account, so the default client
// is refused. The section is found in the file afterwards, unchanged.
TEST_F(DataModuleTest, AccountComesFromTheSettingsFileAndIsWrittenBackLast) {
  TdmKVServer& module =
      ServingModule("STANDARD", "[Authentication]\nUserName=kiosk7\nPassword=s3cret\n");
  Client old(MainPort(module), "STANDARD");
  EXPECT_EQ(old.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), "Not authenticated");
  Client configured(MainPort(module), "STANDARD", "kiosk7", "s3cret");
  EXPECT_EQ(configured.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));

  const std::string settings = ReadSettingsFile();
  EXPECT_NE(settings.find("[Authentication]\nUserName=kiosk7\nPassword=s3cret\n"),
            std::string::npos)
      << settings;
}

TEST_F(DataModuleTest, MissingAccountSettingsAreWrittenWithTheDefaults) {
  // An empty text means no settings file exists. InitServer still writes a file with the default
  // account even though it then throws.
  WriteSettingsFile("");
  TdmKVServer& module = CreateModule("STANDARD");
  EXPECT_THROW(module.InitServer(), Exception);  // "C:\base\test.fdb" does not exist here
  const std::string settings = ReadSettingsFile();
  const auto section = settings.find("[Authentication]");
  ASSERT_NE(section, std::string::npos) << settings;
  // 51 is the length of the expected text: 17 characters for the header line, 21 for the user name
  // line and 13 for the password line.
  EXPECT_EQ(settings.substr(section, 51), "[Authentication]\nUserName=_resources_\nPassword=946\n");
  // No '[' after the section means it is the last one in the file.
  EXPECT_EQ(settings.find('[', section + 1), std::string::npos) << "written last";
}

// Calls the event handlers directly, with no server running, to check the flags each handler
// leaves behind.
TEST_F(DataModuleTest, HandlersDoWhatTheServerNeeds) {
  TdmKVServer& module = CreateModule("STANDARD");

  bool terminate = true;
  bool dontReTrigger = false;
  // The timeout handler clears terminate and leaves dontReTrigger as it came in: false stays false
  // and, below, true stays true.
  module.kbmMWServerRequestTimeout(nullptr, terminate, dontReTrigger);
  EXPECT_FALSE(terminate);
  EXPECT_FALSE(dontReTrigger);
  dontReTrigger = true;
  module.kbmMWServerRequestTimeout(nullptr, terminate, dontReTrigger);
  EXPECT_TRUE(dontReTrigger);

  module.pFIBDatabase->SetUseLoginPrompt(true);
  bool doConnect = true;
  // doConnect stays true, and the login prompt is switched off before the connect.
  module.pFIBDatabaseBeforeConnect(module.pFIBDatabase, &module.pFIBDatabase->DBParams(),
                                   doConnect);
  EXPECT_TRUE(doConnect);
  EXPECT_FALSE(module.pFIBDatabase->UseLoginPrompt());

  module.pFIBDatabase->SetUseLoginPrompt(true);
  module.pFIBDatabaseAfterConnect(module.pFIBDatabase);
  EXPECT_FALSE(module.pFIBDatabase->UseLoginPrompt());
  // The handler treats Sender as the database, so a transaction passed as Sender raises
  // EInvalidCast.
  EXPECT_THROW(module.pFIBDatabaseAfterConnect(module.transWrite), EInvalidCast);

  TOnLostConnectActions actions = laCloseConnect;
  bool doRaise = true;
  module.pFIBDatabaseLostConnect(module.pFIBDatabase, Exception("lost"), actions, doRaise);
  // On a lost connect the handler asks to wait for restoration and not to raise.
  EXPECT_EQ(actions, laWaitRestore);
  EXPECT_FALSE(doRaise);

  struct Case {
    TKindIBError kind;
    bool raises;
  };
  for (const Case c : {Case{keLostConnect, false}, Case{keException, true}, Case{keOther, true},
                       Case{keSecurity, true}, Case{keNoError, true}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Every case uses the same error and code -902, so only the kind decides the outcome. Starting
    // from true, only keLostConnect clears raises.
    EFIBError error("failure", -902, {});
    bool raises = true;
    module.pFibErrorHandler1FIBErrorEvent(module.pFibErrorHandler1, error, c.kind, raises);
    EXPECT_EQ(raises, c.raises);
  }
}
