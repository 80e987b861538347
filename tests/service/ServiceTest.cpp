// The service object and its service thread, started and controlled through the in-process
// control manager; failures read from the captured event log.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "ServiceTestSupport.h"
#include "System.h"

using namespace service_test;

namespace {

// Short aliases for the platform's service states keep the expected report tables below on one
// line each.
constexpr DWORD kStartPending = SERVICE_START_PENDING;
constexpr DWORD kStopPending = SERVICE_STOP_PENDING;
constexpr DWORD kRunning = SERVICE_RUNNING;
constexpr DWORD kStopped = SERVICE_STOPPED;
constexpr DWORD kPausePending = SERVICE_PAUSE_PENDING;
constexpr DWORD kPaused = SERVICE_PAUSED;
constexpr DWORD kContinuePending = SERVICE_CONTINUE_PENDING;

// ---------------------------------------------------------------------------------------------
// Settings

class ServiceSettingsTest : public ServiceFixture {};

// A fresh service allows stop and pause, has a wait hint of 5000, is a stopped Win32 auto-start
// service with normal error severity, and has no thread, no parameters and no dependencies.
TEST_F(ServiceSettingsTest, DefaultsOfANewService) {
  TTestService* service = AddService("Svc");
  EXPECT_TRUE(service->AllowStop());
  EXPECT_TRUE(service->AllowPause());
  EXPECT_EQ(service->WaitHint(), 5000);
  EXPECT_EQ(service->ServiceType(), stWin32);
  EXPECT_EQ(service->StartType(), stAuto);
  EXPECT_EQ(service->ErrorSeverity(), esNormal);
  EXPECT_FALSE(service->Interactive());
  EXPECT_EQ(service->TagID(), 0u);
  EXPECT_EQ(service->Dependencies()->Count(), 0);
  EXPECT_EQ(service->Status(), csStopped);
  EXPECT_EQ(service->ServiceThread(), nullptr);
  EXPECT_FALSE(service->Terminated());
  EXPECT_EQ(service->ParamCount(), 0);
  // The display name reads as the name while none is set.
  EXPECT_EQ(service->DisplayName(), "Svc");
  // Once set, the display name no longer follows the name.
  service->SetDisplayName("Shown");
  EXPECT_EQ(service->DisplayName(), "Shown");
}

// Interactive mode and a logon account exclude each other: setting either one clears or turns off
// the other.
TEST_F(ServiceSettingsTest, InteractiveServiceHasNeitherAccountNorPassword) {
  TTestService* service = AddService("Svc");
  service->SetServiceStartName("venue");
  service->SetPassword("secret");
  // Turning interactive on clears the start name and the password that were set just before, as
  // the two checks below show.
  service->SetInteractive(true);
  EXPECT_TRUE(service->Interactive());
  EXPECT_EQ(service->ServiceStartName(), "");
  EXPECT_EQ(service->Password(), "");
  // An empty text leaves the service interactive; a text makes it non-interactive.
  service->SetPassword("");
  EXPECT_TRUE(service->Interactive());
  service->SetPassword("secret");
  EXPECT_FALSE(service->Interactive());
  service->SetInteractive(true);
  // A nonempty start name turns interactive off, just as a nonempty password does.
  service->SetServiceStartName("venue");
  EXPECT_FALSE(service->Interactive());
  EXPECT_EQ(service->ServiceStartName(), "venue");
}

// Assigning a stop, pause or continue event turns the matching Allow flag back on, even when the
// assigned handler is empty.
TEST_F(ServiceSettingsTest, StopPauseAndContinueEventsAllowTheirControlsEvenWhenCleared) {
  TTestService* service = AddService("Svc");
  service->SetAllowStop(false);
  service->SetOnStop({});
  EXPECT_TRUE(service->AllowStop());
  service->SetAllowPause(false);
  service->SetOnPause({});
  EXPECT_TRUE(service->AllowPause());
  service->SetAllowPause(false);
  // The continue event also sets AllowPause, so pause and continue share one flag.
  service->SetOnContinue([](TService*, bool&) {});
  EXPECT_TRUE(service->AllowPause());
}

TEST_F(ServiceSettingsTest, DependenciesAreCopiedIntoTheServicesOwnCollection) {
  TTestService* service = AddService("Svc");
  // A free-standing collection with a null owner, used only as the source to copy from.
  TDependencies given(nullptr);
  auto* first = static_cast<TDependency*>(given.Add());
  first->SetName("Firebird");
  auto* group = static_cast<TDependency*>(given.Add());
  group->SetName("Network");
  group->SetIsGroup(true);
  // SetDependencies copies the items; clearing the source afterwards proves that the service keeps
  // its own copies.
  service->SetDependencies(given);
  given.Clear();
  ASSERT_EQ(service->Dependencies()->Count(), 2);
  EXPECT_EQ(service->Dependencies()->Items(0)->Name(), "Firebird");
  EXPECT_FALSE(service->Dependencies()->Items(0)->IsGroup());
  EXPECT_EQ(service->Dependencies()->Items(1)->Name(), "Network");
  EXPECT_TRUE(service->Dependencies()->Items(1)->IsGroup());
  // Because the owner is the service, the name path joins the service name and the property name
  // with a dot.
  EXPECT_EQ(service->Dependencies()->GetOwner(), service);
  EXPECT_EQ(service->Dependencies()->GetNamePath(), "Svc.Dependencies");

  // Writing an item copies into the item in place.
  TDependencies other(nullptr);
  auto* replacement = static_cast<TDependency*>(other.Add());
  replacement->SetName("Tarnwell");
  TDependency* kept = service->Dependencies()->Items(1);
  // SetItems copies the replacement's fields into the item already held, so the pointer stays the
  // same while the name and the group flag are overwritten; the group flag becomes false, as on
  // the replacement.
  service->Dependencies()->SetItems(1, *replacement);
  EXPECT_EQ(service->Dependencies()->Items(1), kept);
  EXPECT_EQ(kept->Name(), "Tarnwell");
  EXPECT_FALSE(kept->IsGroup());
  // An item without a name shows its class name.
  kept->SetName("");
  EXPECT_EQ(kept->DisplayName(), "TDependency");
}

TEST_F(ServiceSettingsTest, DependencyListForTheControlManager) {
  TTestService* service = AddService("Svc");
  // With no dependencies the list is empty, with no terminator at all.
  EXPECT_EQ(BuildDependencyList(*service), u"");
  auto* a = static_cast<TDependency*>(service->Dependencies()->Add());
  a->SetName("A");
  auto* g = static_cast<TDependency*>(service->Dependencies()->Add());
  g->SetName("G");
  g->SetIsGroup(true);
  // Each name ends with a null, a group name gets a leading '+', and one extra null ends the list:
  // "A\0" + "+G\0" + "\0" gives six characters.
  EXPECT_EQ(BuildDependencyList(*service), std::u16string(u"A\0+G\0\0", 6));
}

TEST_F(ServiceSettingsTest, ServiceTypeCodes) {
  struct Case {
    TServiceType Type;
    bool Interactive;
    int Services;
    DWORD Code;
  };
  // From the table: for Win32, one service gives 16 and two give 32, and interactive adds 256
  // (16→272, 32→288); device (1) and file-system (2) codes ignore both interactive and the service
  // count.
  const Case cases[] = {
      {stWin32, false, 1, 16},     {stWin32, true, 1, 272},    {stWin32, false, 2, 32},
      {stWin32, true, 2, 288},     {stDevice, false, 1, 1},    {stDevice, true, 2, 1},
      {stFileSystem, false, 1, 2}, {stFileSystem, true, 2, 2},
  };
  for (const Case& c : cases) {
    // The application is rebuilt for each case, because a two-service case leaves a second service
    // behind and the Win32 code depends on how many services the application holds.
    FreeServiceApplication();
    CreateServiceApplication();
    TTestService* service = AddService("Svc");
    if (c.Services == 2)
      AddService("Other");
    service->SetServiceType(c.Type);
    service->SetInteractive(c.Interactive);
    EXPECT_EQ(ServiceTypeCode(*service), c.Code)
        << "type " << int(c.Type) << " interactive " << c.Interactive << " services " << c.Services;
  }
}

TEST_F(ServiceSettingsTest, StartTypeAndErrorControlCodes) {
  TTestService* service = AddService("Svc");
  // For non-device types, boot and system start map to the same code as auto (2); only device
  // services get distinct boot (0) and system (1) codes.
  const std::tuple<TServiceType, TStartType, DWORD> startCases[] = {
      {stWin32, stBoot, 2},        {stWin32, stSystem, 2},   {stWin32, stAuto, 2},
      {stWin32, stManual, 3},      {stWin32, stDisabled, 4}, {stFileSystem, stBoot, 2},
      {stFileSystem, stSystem, 2}, {stDevice, stBoot, 0},    {stDevice, stSystem, 1},
      {stDevice, stManual, 3},
  };
  for (const auto& [type, start, code] : startCases) {
    service->SetServiceType(type);
    service->SetStartType(start);
    EXPECT_EQ(StartTypeCode(*service), code) << int(type) << " " << int(start);
  }
  // Error severities map one to one, in order, onto 0 to 3.
  const std::pair<TErrorSeverity, DWORD> errorCases[] = {
      {esIgnore, 0}, {esNormal, 1}, {esSevere, 2}, {esCritical, 3}};
  for (const auto& [severity, code] : errorCases) {
    service->SetErrorSeverity(severity);
    EXPECT_EQ(ErrorControlCode(*service), code) << int(severity);
  }
}

// ---------------------------------------------------------------------------------------------
// Status reports

class ServiceRunTest : public ServiceFixture {};

TEST_F(ServiceRunTest, NormalStartAndStopReportEveryStepWithCheckpointsAndTheWaitHint) {
  TTestService* service = AddService("Svc");
  // The wait hint of 15000 shows up in every raw status report; with pause disabled, the accepted
  // mask is 5, which is the base 4 plus 1 for stop.
  service->SetWaitHint(15000);
  service->SetAllowPause(false);
  TEventRecord events;
  // OnStart is assigned as a plain member, and the Started flag comes in already true.
  service->OnStart = [&](TService* Sender, bool& Started) {
    EXPECT_TRUE(Started);
    EXPECT_EQ(Sender->Status(), csStartPending);
    events.Add("start");
  };
  // The stop event runs on the service thread; the comparison turns into "1" when it does, so the
  // expected entry pins the thread.
  service->SetOnStop([&](TService* Sender, bool& Stopped) {
    EXPECT_TRUE(Stopped);
    EXPECT_EQ(Sender->Status(), csStopPending);
    events.Add("stop on the service thread: " +
               std::to_string(GetCurrentThreadId() == Sender->ServiceThread()->ThreadID()));
  });
  RunDispatcher();
  // The lower-case name still reaches "Svc", because starts are routed by name regardless of case.
  Start("svc");
  EXPECT_NE(service->ServiceThread(), nullptr);
  // Started with one argument: the name as the control manager passed it.
  EXPECT_EQ(service->ParamCount(), 1);
  EXPECT_EQ(service->Param(0), "svc");
  Control("Svc", SERVICE_CONTROL_STOP);
  WaitUntilEnded("Svc");

  // Each entry is state, checkpoint and accepted controls: two start-pending reports count
  // checkpoints 1 and 2 and accept nothing, and every later report resets the checkpoint to 0 and
  // accepts mask 5.
  const std::vector<TReport> expected = {
      {kStartPending, 1, 0}, {kStartPending, 2, 0}, {kRunning, 0, 5},
      {kStopPending, 0, 5},  {kStopped, 0, 5},
  };
  EXPECT_EQ(Reports("Svc"), expected);
  // The raw SERVICE_STATUS records from the in-process control manager carry the fields that
  // TReport leaves out.
  for (const SERVICE_STATUS& status : winsvc_testing::StatusReports("Svc")) {
    EXPECT_EQ(status.dwWaitHint, 15000u);
    // 16 is the code for a lone non-interactive Win32 service, as in the ServiceTypeCodes table.
    EXPECT_EQ(status.dwServiceType, 16u);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
  }
  EXPECT_EQ(events.Entries(), (std::vector<std::string>{"start", "stop on the service thread: 1"}));
  EXPECT_EQ(service->ServiceThread(), nullptr);
  EXPECT_FALSE(service->Terminated());
  EXPECT_EQ(service->Status(), csStopped);
  // A clean run writes nothing to the event log.
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(ServiceRunTest, AcceptedControlsFollowAllowStopAndAllowPauseAndAreNoneWhileStarting) {
  const std::tuple<bool, bool, DWORD> cases[] = {
      {false, false, 4}, {true, false, 5}, {false, true, 6}, {true, true, 7}};
  for (const auto& [allowStop, allowPause, mask] : cases) {
    // The mask doubles as a suffix, so each case gets its own service name.
    TTestService* service = AddService("Svc" + std::to_string(mask));
    service->SetAllowStop(allowStop);
    service->SetAllowPause(allowPause);
  }
  // The dispatcher returns once every started service has stopped: all run at once.
  RunDispatcher();
  for (const auto& [allowStop, allowPause, mask] : cases)
    Start("Svc" + std::to_string(mask));
  for (const auto& [allowStop, allowPause, mask] : cases) {
    const std::string name = "Svc" + std::to_string(mask);
    // Shutdown is accepted by every service.
    Control(name, SERVICE_CONTROL_SHUTDOWN);
    WaitUntilEnded(name);
    for (const TReport& report : Reports(name))
      EXPECT_EQ(report.Accepted, report.State == kStartPending ? 0u : mask) << name << report;
  }
}

TEST_F(ServiceRunTest, StatusWrittenBeforeTheHandlerIsRegisteredLogsTheFailedReport) {
  TTestService* service = AddService("Svc");
  // Before the dispatcher has registered a handler, the status report fails with an invalid
  // handle; the status is still stored and the failure is logged as an error under the service's
  // name.
  service->SetStatus(csRunning);
  EXPECT_EQ(service->Status(), csRunning);
  ASSERT_EQ(CapturedEvents().size(), 1u);
  EXPECT_EQ(CapturedEvents()[0].Source, "Svc");
  EXPECT_EQ(CapturedEvents()[0].Message, SysErrorMessage(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CapturedEvents()[0].Type, EVENTLOG_ERROR_TYPE);
}

TEST_F(ServiceRunTest, ExitCodesOfTheReport) {
  struct Case {
    DWORD ErrCode;
    DWORD Win32ErrCode;
    DWORD ReportedWin32;
    DWORD ReportedSpecific;
  };
  // When ErrCode is zero, Win32ErrCode is reported as it stands (0 or 3); any nonzero ErrCode
  // makes the report carry 1066 as the Win32 code and ErrCode as the service-specific code,
  // whatever Win32ErrCode holds.
  const Case cases[] = {{0, 0, 0, 0}, {0, 3, 3, 0}, {7, 0, 1066, 7}, {7, 3, 1066, 7}};
  for (const Case& c : cases) {
    TTestService* service =
        AddService("Svc" + std::to_string(c.ErrCode) + "_" + std::to_string(c.Win32ErrCode));
    service->SetErrCode(c.ErrCode);
    service->SetWin32ErrCode(c.Win32ErrCode);
  }
  RunDispatcher();
  for (const Case& c : cases)
    Start("Svc" + std::to_string(c.ErrCode) + "_" + std::to_string(c.Win32ErrCode));
  for (const Case& c : cases) {
    const std::string name =
        "Svc" + std::to_string(c.ErrCode) + "_" + std::to_string(c.Win32ErrCode);
    Control(name, SERVICE_CONTROL_STOP);
    WaitUntilEnded(name);
    for (const SERVICE_STATUS& status : winsvc_testing::StatusReports(name)) {
      EXPECT_EQ(status.dwWin32ExitCode, c.ReportedWin32) << name;
      EXPECT_EQ(status.dwServiceSpecificExitCode, c.ReportedSpecific) << name;
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Control codes through the service thread

class ServiceControlTest : public ServiceFixture {
 protected:
  // Every control test starts with one service named "Svc".
  void SetUp() override {
    ServiceFixture::SetUp();
    Service = AddService("Svc");
  }

  // The assertion of exactly three reports (two start-pending and one running) is what lets
  // ReportsAfterStart drop the first three safely.
  void StartIt() {
    RunDispatcher();
    Start("Svc");
    ASSERT_EQ(Reports("Svc").size(), 3u);
  }

  void Settle() { ServiceFixture::Settle(Service); }

  // The reports after the three of the start.
  std::vector<TReport> ReportsAfterStart() {
    std::vector<TReport> reports = Reports("Svc");
    // This relies on StartIt having asserted three start reports; a shorter list would make this
    // erase invalid.
    reports.erase(reports.begin(), reports.begin() + 3);
    return reports;
  }

  void StopIt() {
    Control("Svc", SERVICE_CONTROL_STOP);
    WaitUntilEnded("Svc");
  }

  // Set in SetUp. Events is filled by the handler lambdas, which capture this and run on the
  // service thread.
  TTestService* Service = nullptr;
  TEventRecord Events;
};

TEST_F(ServiceControlTest, InterrogateReportsAgainAndCustomCodesReachTheirHandlerSilently) {
  // Returning true accepts the code, so no status is reported for it.
  Service->OnCustomControl = [this](DWORD code) {
    Events.Add("custom " + std::to_string(code));
    return true;
  };
  StartIt();
  // Codes 200, 0 and 6 all reach the custom handler, in the order they were sent.
  Control("Svc", 200);
  Control("Svc", 0);
  Control("Svc", 6);
  Control("Svc", SERVICE_CONTROL_INTERROGATE);
  Settle();
  // Only the interrogate code produces a report; the three accepted custom codes send none.
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kRunning, 0, 7}}));
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"custom 200", "custom 0", "custom 6"}));
  StopIt();
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(ServiceControlTest, RefusedOrFailedCustomCodeSetsTheStatusBack) {
  // 130 is refused, 131 and 0 raise, and 255 is accepted.
  Service->OnCustomControl = [](DWORD code) -> bool {
    if (code == 131)
      throw Exception("boom");
    if (code == 0)
      throw Exception("zero");
    return code != 130;
  };
  StartIt();
  Control("Svc", 130);
  Control("Svc", 131);
  Control("Svc", 0);
  Control("Svc", 255);
  Settle();
  // Three set-backs, each reported; the accepted code sends nothing.
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>(3, {kRunning, 0, 7})));
  // Each raised exception is logged with its code in parentheses and the exception text; the
  // refused 130 is not logged.
  EXPECT_EQ(LoggedMessages(),
            (std::vector<std::string>{"Service failed in custom message(131): boom",
                                      "Service failed in custom message(0): zero"}));
  for (const TCapturedEvent& event : CapturedEvents()) {
    EXPECT_EQ(event.Source, "Svc");
    EXPECT_EQ(event.Type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(event.Category, 0);
    EXPECT_EQ(event.EventId, 0u);
  }
  StopIt();
}

TEST_F(ServiceControlTest, RefusedStopRestoresTheStatusAndTheServiceGoesOn) {
  std::atomic<int> stops{0};
  // The first call gives Stopped = (1 > 1) = false and refuses; the second gives true and lets the
  // stop go ahead.
  Service->SetOnStop([&](TService*, bool& Stopped) { Stopped = ++stops > 1; });
  StartIt();
  Control("Svc", SERVICE_CONTROL_STOP);
  // The manager takes no code while the service reports stop pending.
  ASSERT_TRUE(PollFor([&] { return stops == 1; }));
  // After the refusal, the service must report running again before the next stop can be sent.
  ASSERT_TRUE(winsvc_testing::WaitForState("Svc", kRunning, kPatience));
  Settle();
  // The refused stop shows as stop pending followed by a restored running report.
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kStopPending, 0, 7}, {kRunning, 0, 7}}));
  EXPECT_FALSE(Service->Terminated());
  StopIt();
  EXPECT_EQ(stops, 2);
  // The second stop is accepted and ends with a stopped report.
  EXPECT_EQ(Reports("Svc").back(), (TReport{kStopped, 0, 7}));
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(ServiceControlTest, FailedStopRestoresTheStatusAndLogsIt) {
  std::atomic<int> stops{0};
  // Only the first call raises; the second returns with Stopped left true, so that stop succeeds.
  Service->SetOnStop([&](TService*, bool&) {
    if (++stops == 1)
      throw Exception("database busy");
  });
  StartIt();
  Control("Svc", SERVICE_CONTROL_STOP);
  ASSERT_TRUE(PollFor([&] { return stops == 1; }));
  ASSERT_TRUE(winsvc_testing::WaitForState("Svc", kRunning, kPatience));
  Settle();
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kStopPending, 0, 7}, {kRunning, 0, 7}}));
  // A failed stop is logged as "Service failed on stop: " followed by the exception text.
  EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{"Service failed on stop: database busy"}));
  StopIt();
}

TEST_F(ServiceControlTest, PauseHoldsTheThreadUntilContinue) {
  Service->SetOnPause([this](TService*, bool&) { Events.Add("pause"); });
  Service->SetOnContinue([this](TService*, bool&) { Events.Add("continue"); });
  StartIt();
  Control("Svc", SERVICE_CONTROL_PAUSE);
  // Waiting for paused before sending continue makes the four reports come in a fixed order.
  ASSERT_TRUE(winsvc_testing::WaitForState("Svc", kPaused, kPatience));
  Control("Svc", SERVICE_CONTROL_CONTINUE);
  ASSERT_TRUE(winsvc_testing::WaitForState("Svc", kRunning, kPatience));
  EXPECT_EQ(
      ReportsAfterStart(),
      (std::vector<TReport>{
          {kPausePending, 0, 7}, {kPaused, 0, 7}, {kContinuePending, 0, 7}, {kRunning, 0, 7}}));
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"pause", "continue"}));
  StopIt();
}

TEST_F(ServiceControlTest, CodesSentRightAfterAPauseAreNotLost) {
  StartIt();
  // The continue may arrive before the paused thread holds: it must still be taken.
  for (int round = 0; round < 20; ++round) {
    Control("Svc", SERVICE_CONTROL_PAUSE);
    Control("Svc", SERVICE_CONTROL_CONTINUE);
  }
  Settle();
  // Only the final state is checked, because the reports in between depend on timing; the last
  // continue must still have been taken.
  EXPECT_EQ(Reports("Svc").back(), (TReport{kRunning, 0, 7}));
  StopIt();
}

TEST_F(ServiceControlTest, RefusedContinueLeavesThePausedServiceTakingCodes) {
  // Refusing the continue leaves the service paused while it still takes codes, which is why the
  // stop at the end works.
  Service->SetOnContinue([](TService*, bool& Continued) { Continued = false; });
  StartIt();
  Control("Svc", SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(winsvc_testing::WaitForState("Svc", kPaused, kPatience));
  Control("Svc", SERVICE_CONTROL_CONTINUE);
  Settle();
  // The refused continue shows as continue pending followed by paused again.
  EXPECT_EQ(
      ReportsAfterStart(),
      (std::vector<TReport>{
          {kPausePending, 0, 7}, {kPaused, 0, 7}, {kContinuePending, 0, 7}, {kPaused, 0, 7}}));
  StopIt();
}

// Shutdown calls only OnShutdown, never the stop event, and still ends the thread.
TEST_F(ServiceControlTest, ShutdownFiresOnlyItsOwnEventAndEndsTheThread) {
  Service->SetOnStop([this](TService*, bool&) { Events.Add("stop"); });
  Service->OnShutdown = [this](TService* Sender) {
    // The status is already stop pending when OnShutdown runs.
    EXPECT_EQ(Sender->Status(), csStopPending);
    Events.Add("shutdown");
  };
  StartIt();
  Control("Svc", SERVICE_CONTROL_SHUTDOWN);
  WaitUntilEnded("Svc");
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"shutdown"}));
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kStopPending, 0, 7}, {kStopped, 0, 7}}));
}

TEST_F(ServiceControlTest, FailedShutdownKeepsStopPendingAndStillEndsTheThread) {
  // An exception from OnShutdown is logged, yet the reports are the same as for a successful
  // shutdown.
  Service->OnShutdown = [](TService*) { throw Exception("disk gone"); };
  StartIt();
  Control("Svc", SERVICE_CONTROL_SHUTDOWN);
  WaitUntilEnded("Svc");
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kStopPending, 0, 7}, {kStopped, 0, 7}}));
  EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{"Service failed on shutdown: disk gone"}));
}

TEST_F(ServiceControlTest, StartThatRaisesLogsOneEntryAndStops) {
  // An exception from OnStart logs one entry and stops the service; OnExecute never runs.
  Service->OnStart = [](TService*, bool&) { throw Exception("no database"); };
  Service->OnExecute = [this](TService*) { Events.Add("execute"); };
  RunDispatcher();
  // This start never reaches running, so kStopped is passed here in place of the default used by
  // the other starts.
  Start("Svc", kStopped);
  WaitUntilEnded("Svc");
  EXPECT_EQ(Reports("Svc"),
            (std::vector<TReport>{{kStartPending, 1, 0}, {kStartPending, 2, 0}, {kStopped, 0, 7}}));
  ASSERT_EQ(CapturedEvents().size(), 1u);
  const TCapturedEvent entry = CapturedEvents()[0];
  EXPECT_EQ(entry.Source, "Svc");
  EXPECT_EQ(entry.Message, "Service failed on start: no database");
  EXPECT_EQ(entry.Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entry.Category, 0);
  EXPECT_EQ(entry.EventId, 0u);
  EXPECT_TRUE(Events.Entries().empty());
}

TEST_F(ServiceControlTest, StartAnsweringNotStartedStopsSilently) {
  // Refusing to start stops the service without writing any log entry.
  Service->OnStart = [](TService*, bool& Started) { Started = false; };
  Service->OnExecute = [this](TService*) { Events.Add("execute"); };
  RunDispatcher();
  Start("Svc", kStopped);
  WaitUntilEnded("Svc");
  EXPECT_EQ(Reports("Svc"),
            (std::vector<TReport>{{kStartPending, 1, 0}, {kStartPending, 2, 0}, {kStopped, 0, 7}}));
  EXPECT_TRUE(CapturedEvents().empty());
  EXPECT_TRUE(Events.Entries().empty());
}

TEST_F(ServiceControlTest, ExecuteEventRunsInPlaceOfTheLoopAndMayTakeCodesItself) {
  // OnExecute replaces the service thread's own loop; here ProcessRequests(true) takes codes until
  // the stop is handled and then returns, so "execute ends" comes after the stop.
  Service->OnExecute = [this](TService* Sender) {
    Events.Add("execute");
    Sender->ServiceThread()->ProcessRequests(true);
    Events.Add("execute ends");
  };
  StartIt();
  StopIt();
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"execute", "execute ends"}));
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(ServiceControlTest, ExecuteEventThatRaisesLogsAndStops) {
  // An exception from OnExecute is logged with its text and the service ends stopped.
  Service->OnExecute = [](TService*) { throw Exception("worker died"); };
  RunDispatcher();
  Start("Svc", kStopped);
  WaitUntilEnded("Svc");
  EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{"Service failed on execute: worker died"}));
  EXPECT_EQ(Reports("Svc").back(), (TReport{kStopped, 0, 7}));
}

TEST_F(ServiceControlTest, QuitMessageEndsTheWaitingPassWithoutTheStopEvent) {
  // Atomic, because it is written on the service thread and read on the test thread.
  std::atomic<DWORD> threadId{0};
  Service->OnStart = [&](TService*, bool&) { threadId = GetCurrentThreadId(); };
  Service->SetOnStop([this](TService*, bool&) { Events.Add("stop"); });
  StartIt();
  // A quit message posted to the service thread ends its waiting pass: the thread finishes with
  // one stopped report and no call to the stop event.
  ASSERT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 0, 0));
  WaitUntilEnded("Svc");
  EXPECT_TRUE(Events.Entries().empty());
  EXPECT_EQ(ReportsAfterStart(), (std::vector<TReport>{{kStopped, 0, 7}}));
}

// A window of the service thread whose procedure fails for one message.
constexpr UINT kFailingMessage = WM_USER + 5;

TEST_F(ServiceControlTest, FailingWindowProcedureIsDiagnosedAndTheLoopGoesOn) {
  struct Case {
    const char* Caption;
    bool CaptionQueryFails;
    const char* ShownCaption;
  };
  // Cases are a normal caption, an empty caption, and a window whose caption query raises, which
  // is shown with a fixed fallback text instead of its caption.
  const Case cases[] = {
      {"Окно сервера", false, "Окно сервера"}, {"", false, ""}, {"any", true, "ОШИБКА!"}};
  std::vector<HWND> windows;
  // The windows are made in OnStart, so they belong to the service thread, and the loop of that
  // thread dispatches their messages.
  Service->OnStart = [&](TService*, bool&) {
    for (const Case& c : cases) {
      const bool queryFails = c.CaptionQueryFails;
      // The flag is copied into the lambda, because the loop variable c does not outlive the loop.
      HWND window = AllocateHWnd([queryFails](TMessage& message) {
        if (message.Msg == kFailingMessage)
          throw Exception("window broke");
        if (message.Msg == WM_GETTEXT && queryFails)
          throw Exception("caption broke");
      });
      SetWindowTextW(window, Utf16(c.Caption).c_str());
      windows.push_back(window);
    }
  };
  // The windows are freed in the stop event, on the same thread that made them.
  Service->SetOnStop([&](TService*, bool&) {
    for (HWND window : windows)
      DeallocateHWnd(window);
  });
  StartIt();
  for (HWND window : windows)
    ASSERT_TRUE(PostMessageW(window, kFailingMessage, 0, 0));
  Settle();
  const std::vector<std::string> logged = LoggedMessages();
  // There is one log entry per window, in the order the messages were posted.
  ASSERT_EQ(logged.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(logged[i], "Вот она страшная падучая ошибка: window broke\nHWND=" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(windows[i])) +
                             "\nMESSAGE=1029\nЗаголовок окна = \"" + cases[i].ShownCaption +
                             "\"\nКласс окна = \"TPUtilWindow\"");
  // The failing procedures did not stop the loop: the service is still running.
  EXPECT_EQ(Reports("Svc").back(), (TReport{kRunning, 0, 7}));
  StopIt();
}

// WindowInfo shows at most the first 250 characters of a caption; this window has a 300-character
// caption.
TEST(WindowInfoTest, LongCaptionShowsItsFirst250Characters) {
  HWND window = AllocateHWnd([](TMessage&) {});
  const std::string caption(300, 'x');
  SetWindowTextW(window, Utf16(caption).c_str());
  EXPECT_EQ(WindowInfo(window),
            "Заголовок окна = \"" + std::string(250, 'x') + "\"\nКласс окна = \"TPUtilWindow\"");
  DeallocateHWnd(window);
  // A window that is gone answers nothing: empty values between the quotes.
  EXPECT_EQ(WindowInfo(window), "Заголовок окна = \"\"\nКласс окна = \"\"");
}

// ---------------------------------------------------------------------------------------------
// Registration and routing

TEST_F(ServiceControlTest, HandlerThatCannotBeRegisteredIsLoggedAndNothingRuns) {
  Service->OnStart = [this](TService*, bool&) { Events.Add("start"); };
  RunDispatcher();
  // The next RegisterServiceCtrlHandler call in the control manager fake fails with access denied.
  winsvc_testing::FailNext(winsvc_testing::TServiceFunction::sfRegisterServiceCtrlHandler,
                           ERROR_ACCESS_DENIED);
  // The fake is called directly instead of through Start, since this service never reports
  // running; the test waits only for ServiceMain to return.
  ASSERT_EQ(winsvc_testing::StartService("Svc"), ERROR_SUCCESS);
  ASSERT_TRUE(winsvc_testing::WaitForServiceMainReturn("Svc", kPatience));
  EXPECT_TRUE(Reports("Svc").empty());
  EXPECT_TRUE(Events.Entries().empty());
  ASSERT_EQ(CapturedEvents().size(), 1u);
  EXPECT_EQ(CapturedEvents()[0].Source, "Svc");
  EXPECT_EQ(CapturedEvents()[0].Message, SysErrorMessage(ERROR_ACCESS_DENIED));
}

TEST_F(ServiceControlTest, FailedStatusReportIsLoggedAndTheServiceGoesOn) {
  RunDispatcher();
  // Only the next SetServiceStatus call fails.
  winsvc_testing::FailNext(winsvc_testing::TServiceFunction::sfSetServiceStatus,
                           ERROR_INVALID_PARAMETER);
  Start("Svc");
  // The first report was refused; the checkpoints went on counting.
  EXPECT_EQ(Reports("Svc"), (std::vector<TReport>{{kStartPending, 2, 0}, {kRunning, 0, 7}}));
  EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{SysErrorMessage(ERROR_INVALID_PARAMETER)}));
  StopIt();
}

TEST_F(ServiceControlTest, CodeForAServiceWithoutThreadIsDropped) {
  // With no service thread yet, the code is dropped: the status stays stopped and nothing is
  // logged.
  Service->ForwardControlCode(SERVICE_CONTROL_STOP);
  EXPECT_EQ(Service->Status(), csStopped);
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(ServiceControlTest, StartsAreRoutedByNameIgnoringCaseAndUnknownNamesAreIgnored) {
  TTestService* second = AddService("Second");
  second->OnStart = [this](TService*, bool&) { Events.Add("second starts"); };
  Service->OnStart = [this](TService*, bool&) { Events.Add("first starts"); };
  RunDispatcher();
  // Routing ignores case, while Param(0) keeps the caller's spelling.
  Start("sECOND");
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"second starts"}));
  EXPECT_TRUE(Reports("Svc").empty());
  EXPECT_EQ(second->Param(0), "sECOND");

  // A start naming no service of the application returns at once and leaves no trace.
  std::u16string unknown = u"Nobody";
  // The argument array points into the buffer of unknown, which must stay alive for the whole
  // call.
  WCHAR* args[] = {unknown.data()};
  // ServiceMainCallback is called directly with one argument, the way the dispatcher would call
  // it.
  ServiceMainCallback(1, args);
  EXPECT_TRUE(CapturedEvents().empty());
  EXPECT_EQ(Service->Status(), csStopped);

  // The started service is stopped so that it ends.
  Control("Second", SERVICE_CONTROL_STOP);
  WaitUntilEnded("Second");
}

// ---------------------------------------------------------------------------------------------
// Event log writer

class EventLoggerTest : public ::testing::Test {
 protected:
  // Logger tests need only the captured event log, without the service fixture.
  void SetUp() override { CaptureEventLog(); }
};

TEST_F(EventLoggerTest, RegistersItsSourceOnceAndGivesItUpWhenFreed) {
  {
    // The source is not registered on construction, only on the first write, and only once.
    TEventLogger logger("KVService");
    EXPECT_TRUE(CapturedRegistrations().empty());
    logger.LogMessage("first");
    logger.LogMessage("second", EVENTLOG_WARNING_TYPE, 3, 9);
    EXPECT_EQ(CapturedRegistrations(), (std::vector<std::string>{"KVService"}));
    EXPECT_TRUE(CapturedDeregistrations().empty());
  }
  // The source is deregistered when the logger is destroyed.
  EXPECT_EQ(CapturedDeregistrations(), (std::vector<std::string>{"KVService"}));
  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Source, "KVService");
  EXPECT_EQ(events[0].Message, "first");
  // Without explicit arguments, an entry is of the error type.
  EXPECT_EQ(events[0].Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].Message, "second");
  EXPECT_EQ(events[1].Type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[1].Category, 3);
  EXPECT_EQ(events[1].EventId, 9u);
}

TEST_F(EventLoggerTest, LoggerThatNeverWroteRegistersAndDeregistersNothing) {
  { TEventLogger logger("Quiet"); }
  EXPECT_TRUE(CapturedRegistrations().empty());
  EXPECT_TRUE(CapturedDeregistrations().empty());
}

TEST_F(EventLoggerTest, FailedRegistrationLosesThatEntryAndIsTriedAgain) {
  TEventLogger logger("KVService");
  // The failed registration loses the "lost" entry; the next write registers again and succeeds,
  // so one successful registration is recorded.
  FailNextEventSourceRegistration(ERROR_ACCESS_DENIED);
  logger.LogMessage("lost");
  logger.LogMessage("kept");
  ASSERT_EQ(CapturedEvents().size(), 1u);
  EXPECT_EQ(CapturedEvents()[0].Message, "kept");
  EXPECT_EQ(CapturedRegistrations(), (std::vector<std::string>{"KVService"}));
}

TEST_F(EventLoggerTest, EmptyMessageGivesAnEntryWithAnEmptyText) {
  TEventLogger logger("KVService");
  // An empty message still writes an entry.
  logger.LogMessage("");
  ASSERT_EQ(CapturedEvents().size(), 1u);
  EXPECT_EQ(CapturedEvents()[0].Message, "");
}

TEST_F(ServiceControlTest, ServiceEntriesCarryTheLowBitsOfTheCategoryAndRegisterOnce) {
  // Only the low 16 bits of the category are kept: 0x10005 & 0xFFFF gives 5.
  Service->LogMessage("one", EVENTLOG_INFORMATION_TYPE, 0x10005, 9);
  Service->LogMessage("two");
  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Source, "Svc");
  EXPECT_EQ(events[0].Type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].Category, 5);
  EXPECT_EQ(events[0].EventId, 9u);
  EXPECT_EQ(events[1].Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(CapturedRegistrations(), (std::vector<std::string>{"Svc"}));
}

TEST_F(ServiceControlTest, ApplicationEntriesCarryTheProgramFileName) {
  FreeServiceApplication();
  // The source of application entries is the last component of the program path, with its
  // extension.
  SetProgramPathOverride("/opt/venue/bin/TarnwellServer.run");
  CreateServiceApplication();
  // LogApplicationException logs the exception text as an error.
  ServiceApplication->LogApplicationException(Exception("window broke"));
  SetProgramPathOverride("");
  ASSERT_EQ(CapturedEvents().size(), 1u);
  EXPECT_EQ(CapturedEvents()[0].Source, "TarnwellServer.run");
  EXPECT_EQ(CapturedEvents()[0].Message, "window broke");
  EXPECT_EQ(CapturedEvents()[0].Type, EVENTLOG_ERROR_TYPE);
}

}  // namespace
