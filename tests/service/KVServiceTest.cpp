// The service KVService over the real server core and the venue's test database: started,
// stopped and shut down through the in-process control manager, serving a loopback client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "CoreTestSupport.h"
#include "ServiceTestSupport.h"
#include "SilentPeerSupport.h"
#include "kbmMWMessage.h"
#include "kbmMWStreamFormat.h"
#include "uKVServerService.h"
#include "udmKVServer.h"

using core_test::Client;
using core_test::MainPort;
using core_test::ServingSettings;
using core_test::WriteSettingsFile;
using namespace service_test;

namespace {

// Folder and Database are members, so they are set up before SetUp runs and removed only after
// TearDown.
class KVServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // What the program's main block creates, in its order.
    ServiceApplication->CreateForm(dmKVServer, "STANDARD");
    ServiceApplication->CreateForm(KVService);
  }

  void TearDown() override {
    ServiceFixture::TearDown();
    // dmKVServer is owned by Application, not by the service application, so it is freed here.
    Application->DestroyComponents();
  }

  // The guest of the VIP card, as a kiosk asks for it through the main transport.
  static std::string LookUpVipGuest() {
    // Each lookup opens its own client on the main transport's current port.
    Client client(MainPort(*dmKVServer), "STANDARD");
    const Variant answer =
        client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)});
    // Any answer but "OK" comes back as text that can never equal a guest name, so the comparison
    // fails with the answer shown.
    if (answer.AsString() != "OK")
      return "answer " + answer.AsString();
    const TkbmTableContent table = client.ResultTable();
    // The NAME column is found by its position among the field definitions, and that position is
    // read in the first record.
    for (std::size_t field = 0; field < table.FieldDefs.size(); ++field)
      if (table.FieldDefs[field].Name == "NAME")
        return table.Records.empty() ? "no row" : table.Records[0][field].AsString();
    return "no field NAME";
  }

  core_test::ProgramFolderScope Folder;
  testsupport::TestDatabaseCopy Database;
};

TEST_F(KVServiceTest, SettingsOfTheService) {
  EXPECT_EQ(KVService->Name(), "KVService");
  EXPECT_EQ(KVService->Owner(), ServiceApplication);
  EXPECT_EQ(dmKVServer->Owner(), Application);
  EXPECT_EQ(KVService->DisplayName(), "Pallwick Mobile Server");
  EXPECT_FALSE(KVService->AllowPause());
  EXPECT_TRUE(KVService->AllowStop());
  EXPECT_EQ(KVService->WaitHint(), 15000);
  EXPECT_EQ(KVService->ServiceType(), stWin32);
  EXPECT_EQ(KVService->StartType(), stAuto);
  EXPECT_EQ(KVService->ErrorSeverity(), esNormal);
  EXPECT_FALSE(KVService->Interactive());
  EXPECT_EQ(KVService->Dependencies()->Count(), 0);
  EXPECT_EQ(KVService->TagID(), 0u);
  EXPECT_TRUE(KVService->ServiceStartName().empty());
  EXPECT_TRUE(KVService->Password().empty());
  EXPECT_FALSE(KVService->OnExecute);
  EXPECT_FALSE(KVService->OnShutdown);
  EXPECT_FALSE(KVService->OnPause());
  // The service hands out ServiceControlHandler as its control handler; 16 is the own-process type
  // of a single Win32 service.
  EXPECT_EQ(KVService->GetServiceController(), &ServiceControlHandler);
  EXPECT_EQ(ServiceTypeCode(*KVService), 16u);
}

TEST_F(KVServiceTest, StartPreparesTheCoreAndServesUntilStopped) {
  WriteSettingsFile(ServingSettings(Database.Path()));
  RunDispatcher();
  Start("KVService");
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_EQ(LookUpVipGuest(), core_test::VipGuestName);
  // The settings in force were written back at start.
  EXPECT_NE(core_test::ReadSettingsFile().find("[Server]"), std::string::npos);
  // Pause is not among the accepted controls.
  EXPECT_EQ(winsvc_testing::ControlService("KVService", SERVICE_CONTROL_PAUSE),
            ERROR_INVALID_SERVICE_CONTROL);
  // The port is taken while serving, so the call after the stop targets the same port and must
  // fail because nothing listens there.
  const int port = MainPort(*dmKVServer);

  Control("KVService", SERVICE_CONTROL_STOP);
  WaitUntilEnded("KVService");
  EXPECT_FALSE(dmKVServer->Active());
  EXPECT_THROW(Client(port, "STANDARD").Call("GET_VIPCUSTOMERBYCARDDATA", {Variant("1001")}),
               Exception);
  // The expected order is two start-pending reports, running, stop pending and stopped.
  const std::vector<TReport> expected = {{SERVICE_START_PENDING, 1, 0},
                                         {SERVICE_START_PENDING, 2, 0},
                                         {SERVICE_RUNNING, 0, 5},
                                         {SERVICE_STOP_PENDING, 0, 5},
                                         {SERVICE_STOPPED, 0, 5}};
  EXPECT_EQ(Reports("KVService"), expected);
  // Every report carries the service's wait hint of 15000.
  for (const SERVICE_STATUS& status : winsvc_testing::StatusReports("KVService"))
    EXPECT_EQ(status.dwWaitHint, 15000u);
  EXPECT_TRUE(CapturedEvents().empty());
}

// Peers with the kiosk's account on both ports that never read their answers (to lookups of the
// VIP card, and to functions whose long names the answer repeats): a stop ends their answers at
// once and waits for the requests of both ports together, within ShutdownWait in all.
TEST_F(KVServiceTest, AStopWithPeersThatDoNotReadEndsWithinShutdownWait) {
  constexpr int kShutdownWait = 10;
  // The stop below must end within this ShutdownWait of 10 seconds.
  WriteSettingsFile(ServingSettings(
      Database.Path(), "[Server]\nShutdownWait=" + std::to_string(kShutdownWait) + "\n"));
  RunDispatcher();
  Start("KVService");
  TkbmMWRequest request;
  request.Service = core_test::QueryService;
  request.ServiceVersion = core_test::ServiceVersion;
  request.ClientIdent = {core_test::KioskUserName, core_test::KioskPassword, ""};
  std::vector<std::unique_ptr<silent::SilentReader>> readers;
  const auto silentReaders = [&](int port, TkbmMWStreamFormatKind format, int frames) {
    std::vector<std::unique_ptr<silent::SilentReader>> onPort;
    for (int i = 0; i < 2; ++i)
      onPort.push_back(std::make_unique<silent::SilentReader>(port, "127.0.0.2"));
    silent::SendUntilTheServerStopsReading(
        onPort,
        kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(request), format), true,
                         TkbmMWTransportLimits{}),
        std::chrono::seconds(1), frames);
    for (auto& r : onPort)
      readers.push_back(std::move(r));
  };
  // The answers repeat the function name, so 60000 letters make each unread answer large.
  request.Function = silent::RandomLetters(60000, 3);
  silentReaders(MainPort(*dmKVServer), TkbmMWStreamFormatKind::Standard, 200);
  request.Function = "GET_VIPCUSTOMERBYCARDDATA";
  request.Args = {Variant(testsupport::kCardVip)};
  silentReaders(core_test::LoadBalancingPort(*dmKVServer), TkbmMWStreamFormatKind::Zipped, 60);
  // Timing starts just before the stop control is sent.
  const auto start = std::chrono::steady_clock::now();
  Control("KVService", SERVICE_CONTROL_STOP);
  WaitUntilEnded("KVService");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kShutdownWait));
  EXPECT_FALSE(dmKVServer->Active());
}

// While a stop waits, the service reports the stop pending again before its wait hint runs out.
TEST_F(KVServiceTest, AStopThatWaitsReportsItGoesOn) {
  WriteSettingsFile(ServingSettings(Database.Path()));
  RunDispatcher();
  Start("KVService");
  // A 300 ms wait hint makes the repeated stop-pending reports come quickly.
  KVService->SetWaitHint(300);
  const std::size_t before = Reports("KVService").size();
  // Waits until three more reports have been made; each one is stop pending, with the middle value
  // counting 0, 1, 2.
  KVService->ReportStopPendingUntil([&] { return Reports("KVService").size() >= before + 3; });
  const std::vector<TReport> reports = Reports("KVService");
  ASSERT_GE(reports.size(), before + 3);
  EXPECT_EQ(reports[before], (TReport{SERVICE_STOP_PENDING, 0, 5}));
  EXPECT_EQ(reports[before + 1], (TReport{SERVICE_STOP_PENDING, 1, 5}));
  EXPECT_EQ(reports[before + 2], (TReport{SERVICE_STOP_PENDING, 2, 5}));
  // The wait hint and the running status are restored so that the real stop below goes as usual.
  KVService->SetWaitHint(15000);
  KVService->SetStatus(csRunning);
  Control("KVService", SERVICE_CONTROL_STOP);
  WaitUntilEnded("KVService");
}

TEST_F(KVServiceTest, ShutdownEndsTheServiceWithServingLeftOn) {
  WriteSettingsFile(ServingSettings(Database.Path()));
  RunDispatcher();
  Start("KVService");
  Control("KVService", SERVICE_CONTROL_SHUTDOWN);
  WaitUntilEnded("KVService");
  // A shutdown ends the service but leaves the data module active, still answering lookups.
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_EQ(LookUpVipGuest(), core_test::VipGuestName);
  EXPECT_EQ(Reports("KVService").back(), (TReport{SERVICE_STOPPED, 0, 5}));
}

TEST_F(KVServiceTest, PreparationThatFailsIsLoggedAndTheServiceStops) {
  // The database path lies in a folder that does not exist, so the preparation fails at start.
  const std::string missing =
      (core_test::ProgramFolder() / "no-such-folder" / "venue.fdb").string();
  WriteSettingsFile(ServingSettings(missing));
  RunDispatcher();
  // The start is expected to end in SERVICE_STOPPED rather than SERVICE_RUNNING.
  Start("KVService", SERVICE_STOPPED);
  WaitUntilEnded("KVService");
  EXPECT_FALSE(dmKVServer->Active());
  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 1u);
  // This failure is logged under the service's name, unlike the dispatcher's failure, which is
  // logged under the program file name.
  EXPECT_EQ(events[0].Source, "KVService");
  // rfind with position 0 matches only at the start, so the message must begin with this prefix.
  EXPECT_EQ(events[0].Message.rfind("Service failed on start: ", 0), 0u) << events[0].Message;
  EXPECT_NE(events[0].Message.find(missing), std::string::npos) << events[0].Message;
  EXPECT_EQ(Reports("KVService"), (std::vector<TReport>{{SERVICE_START_PENDING, 1, 0},
                                                        {SERVICE_START_PENDING, 2, 0},
                                                        {SERVICE_STOPPED, 0, 5}}));
  // What the preparation did before it failed stays done.
  EXPECT_NE(core_test::ReadSettingsFile().find("[Server]"), std::string::npos);
}

}  // namespace
