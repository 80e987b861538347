// The service application: command-line switches, creating services and other modules, the
// end-of-session hook, installation with its message boxes (offscreen Qt), and the serving way
// of Run with the in-process control manager.
//
// Run ends the class library's message loop for good, so each test that calls it needs a process
// of its own, as ctest runs every test.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "FormsTestSupport.h"
#include "ServiceTestSupport.h"
#include "System.h"
#include "uKVServerService.h"

using forms_test::MessageBoxAnswerer;
using forms_test::ShownBox;
using namespace service_test;

namespace {

// Gives the program the arguments after its path.
void SetArguments(std::vector<std::string> arguments) {
  // Both vectors are static so that the strings and the pointer array handed to InitProgramArgs
  // stay alive after this function returns, until the next call replaces them.
  static std::vector<std::string> kept;
  static std::vector<char*> pointers;
  kept = std::move(arguments);
  // The program path goes first, as the zeroth argument: {"-INSTALL"} becomes [path, "-INSTALL"]
  // and the count passed on is 2.
  kept.insert(kept.begin(), ProgramPath());
  // The strings were just reassigned, so pointers from an earlier call would point at old buffers;
  // the array is rebuilt from scratch each time.
  pointers.clear();
  for (std::string& argument : kept)
    pointers.push_back(argument.data());
  // A null entry closes the array as in a C main's argv; the count passed excludes it.
  pointers.push_back(nullptr);
  InitProgramArgs(static_cast<int>(kept.size()), pointers.data());
}

// Keeps what follows the last '/': "/opt/srv/server" gives "server"; with no '/' at all, npos + 1
// wraps to 0 and the whole path is kept.
std::string ProgramFileName() {
  const std::string path = ProgramPath();
  return path.substr(path.find_last_of('/') + 1);
}

// Each case gives the arguments after the program path and whether INSTALL counts as given: one
// leading '-' or '/' and an exact name, in any letter case, anywhere among the arguments.
TEST(HasSwitchTest, SwitchesAfterADashOrSlashInAnyLetterCase) {
  struct Case {
    std::vector<std::string> Arguments;
    bool Install;
  };
  const Case cases[] = {
      {{"-INSTALL"}, true},    {{"/install"}, true},
      {{"-InStAlL"}, true},    {{"x", "/Install"}, true},
      {{"--install"}, false},  {{"install"}, false},
      {{"-install:x"}, false}, {{"-installs"}, false},
      {{"-"}, false},          {{}, false},
      {{"-UNINSTALL"}, false}, {{"", "/INSTALL"}, true},
  };
  // The bracketed list goes into the failure message, so an empty argument shows as [] and the
  // empty case shows nothing.
  for (const Case& c : cases) {
    SetArguments(c.Arguments);
    std::string shown;
    for (const std::string& argument : c.Arguments)
      shown += "[" + argument + "]";
    EXPECT_EQ(HasSwitch("INSTALL"), c.Install) << shown;
  }
  // Several switches are found independently, and UNINSTALL does not count as INSTALL even though
  // it ends with it.
  SetArguments({"-UNINSTALL", "/Silent"});
  EXPECT_TRUE(HasSwitch("UNINSTALL"));
  EXPECT_TRUE(HasSwitch("SILENT"));
  EXPECT_FALSE(HasSwitch("INSTALL"));
}

// A data module that is no service.
class TPlainModule : public TDataModule {
 public:
  // The name "Plain" is what the Run test later looks up with FindComponent to see that the module
  // was freed.
  explicit TPlainModule(TComponent* AOwner) : TDataModule(AOwner) { SetName("Plain"); }
};

// A service whose construction fails when asked to.
class TBrokenService : public TService {
 public:
  // The fail flag arrives through CreateForm, which forwards its arguments after the reference to
  // this constructor.
  TBrokenService(TComponent* AOwner, bool fail) : TService(AOwner) {
    SetName("Broken");
    if (fail)
      throw Exception("resource damaged");
  }
  TServiceController GetServiceController() override { return nullptr; }
};

// The base TearDown runs first; then the components owned by Application, such as TPlainModule,
// are destroyed so none outlives the test.
class ServiceApplicationTest : public ServiceFixture {
 protected:
  void TearDown() override {
    ServiceFixture::TearDown();
    Application->DestroyComponents();
  }
};

// The arguments after the reference go to the constructor of the module; services end up owned by
// ServiceApplication and counted there, other modules by Application.
TEST_F(ServiceApplicationTest, CreateFormGivesServicesToTheServiceApplicationAndTheRestAway) {
  TTestService* service = nullptr;
  ServiceApplication->CreateForm(service, "Svc", 0);
  TPlainModule* module = nullptr;
  ServiceApplication->CreateForm(module);
  ASSERT_NE(service, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(service->Owner(), ServiceApplication);
  EXPECT_EQ(module->Owner(), Application);
  EXPECT_EQ(ServiceApplication->ServiceCount(), 1);

  TBrokenService* broken = nullptr;
  // With false the construction succeeds and the second service is counted.
  ServiceApplication->CreateForm(broken, false);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(ServiceApplication->ServiceCount(), 2);
  // A construction that raises leaves the reference nil and nothing behind.
  EXPECT_THROW(ServiceApplication->CreateForm(broken, true), Exception);
  // The reference is reset even though it held the earlier service, which stays owned and counted:
  // the count is still 2.
  EXPECT_EQ(broken, nullptr);
  EXPECT_EQ(ServiceApplication->ServiceCount(), 2);
}

// Setting the title on the service application leaves the class library's own title as it was.
TEST_F(ServiceApplicationTest, TitleIsKeptOnlyByTheServiceApplication) {
  const std::string before = Application->Title();
  ServiceApplication->SetTitle("Vormex Service");
  EXPECT_EQ(ServiceApplication->Title(), "Vormex Service");
  EXPECT_EQ(Application->Title(), before);
}

// Records every message that reaches the application window before the other hooks.
class TEndSessionProbe {
 public:
  // Returning false lets the message go on to the later hooks and to default handling; only
  // WM_ENDSESSION is counted.
  bool Hook(TMessage& Message) {
    if (Message.Msg == WM_ENDSESSION)
      ++Seen;
    return false;
  }
  int Seen = 0;
};

TEST_F(ServiceApplicationTest, EndOfSessionIsSwallowedUntilTheServiceApplicationIsFreed) {
  // The hook of the service application is there before the window is: the desktop program
  // creates the service application first.
  FreeServiceApplication();
  // The probe is hooked before the service application is created, so it sees each message before
  // the service application's hook can swallow it.
  TEndSessionProbe probe;
  Application->HookMainWindow(TWindowHook(&probe, &TEndSessionProbe::Hook));
  CreateServiceApplication();
  Application->Initialize();
  Application->SetShowMainForm(true);

  SendMessageW(Application->Handle(), WM_ENDSESSION, 1, 0);
  // The end of the terminal session arrives as the same message.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(forms_test::WaitFor([&] { return probe.Seen == 2; }));
  // Any termination request still queued is handled here, so Terminated below reflects both
  // messages.
  Application->ProcessMessages();
  EXPECT_FALSE(Application->Terminated());
  // A message other than WM_ENDSESSION is not claimed by the end-of-session hook.
  TMessage other{WM_QUERYENDSESSION, 0, 0, 0};
  EXPECT_FALSE(ServiceApplication->EndSessionHook(other));

  // Without the service application the class library ends the program at the session's end.
  FreeServiceApplication();
  SendMessageW(Application->Handle(), WM_ENDSESSION, 1, 0);
  // Once the service application is gone, the same message makes the application terminate.
  ASSERT_TRUE(forms_test::WaitFor([] { return Application->Terminated(); }));
  // The probe is a local, so it is unhooked before the test returns.
  Application->UnhookMainWindow(TWindowHook(&probe, &TEndSessionProbe::Hook));
}

// ---------------------------------------------------------------------------------------------
// Installation

void ExpectOneBox(const std::vector<ShownBox>& boxes, const std::string& caption,
                  const std::string& text) {
  // An ASSERT in a void helper returns only from the helper; the calling test goes on. The icon
  // follows the caption: "Error" needs Critical, any other caption Information, and only an OK
  // button.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, caption);
  EXPECT_EQ(boxes[0].Text, text);
  EXPECT_EQ(boxes[0].Icon, caption == "Error" ? QMessageBox::Critical : QMessageBox::Information);
  EXPECT_TRUE(boxes[0].OnlyOk);
}

class InstallTest : public ServiceApplicationTest {
 protected:
  std::vector<ShownBox> Register(bool install, bool silent) {
    // The answerer collects the boxes shown while it exists, so only the boxes of this
    // registration are returned.
    MessageBoxAnswerer answerer;
    ServiceApplication->RegisterAllServices(install, silent);
    return answerer.Boxes();
  }
};

TEST_F(InstallTest, KVServiceIsRegisteredWithItsSettingsAndRemovedAgain) {
  ServiceApplication->CreateForm(KVService);
  ExpectOneBox(Register(true, false), "Information", "Service installed successfully");
  const std::optional<winsvc_testing::TInstalledService> installed =
      winsvc_testing::InstalledService("KVService");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->DisplayName, "Pallwick Mobile Server");
  // These are the standard service control manager values: own process (16), automatic start (2)
  // and normal error control (1), for a single service in the application.
  EXPECT_EQ(installed->ServiceType, 16u);
  EXPECT_EQ(installed->StartType, 2u);
  EXPECT_EQ(installed->ErrorControl, 1u);
  // The registered binary is the test program itself, as taken from ProgramPath.
  EXPECT_EQ(installed->BinaryPathName, ProgramPath());
  EXPECT_EQ(installed->LoadOrderGroup, "");
  EXPECT_FALSE(installed->TagRequested);
  EXPECT_TRUE(installed->Dependencies.empty());
  EXPECT_FALSE(installed->ServiceStartName.has_value());
  EXPECT_FALSE(installed->PasswordSet);
  // No tag was requested, so none is written back.
  EXPECT_EQ(KVService->TagID(), 0u);

  ExpectOneBox(Register(false, false), "Information", "Service uninstalled successfully");
  EXPECT_FALSE(winsvc_testing::InstalledService("KVService").has_value());
}

TEST_F(InstallTest, SecondInstallAndUninstallOfAMissingServiceShowTheSystemsReason) {
  ServiceApplication->CreateForm(KVService);
  // Silent suppresses only the success box; the failure of the second installation is still shown,
  // carrying the system's code and text.
  EXPECT_TRUE(Register(true, true).empty());
  ExpectOneBox(Register(true, true), "Error",
               "Service \"Pallwick Mobile Server\" failed to install with error: \"System Error. "
               " Code: 1073.\r\nThe specified service already exists\"");
  // Silent uninstall succeeds without a box; the next uninstall finds no service and shows an
  // error even though it is not silent.
  EXPECT_TRUE(Register(false, true).empty());
  ExpectOneBox(Register(false, false), "Error",
               "Service \"Pallwick Mobile Server\" failed to uninstall with error: \"System "
               "Error.  Code: 1060.\r\nThe specified service does not exist as an installed "
               "service\"");
}

TEST_F(InstallTest, WithoutServicesTheManagerIsOpenedAndSuccessShownUnlessSilent) {
  // With no services the manager is still opened and success is reported; nothing gets registered.
  ExpectOneBox(Register(true, false), "Information", "Service installed successfully");
  EXPECT_TRUE(Register(true, true).empty());
  ExpectOneBox(Register(false, false), "Information", "Service uninstalled successfully");
  EXPECT_TRUE(winsvc_testing::InstalledServices().empty());
}

TEST_F(InstallTest, ManagerThatCannotBeOpenedRaisesWithoutAnyBox) {
  ServiceApplication->CreateForm(KVService);
  // Only the next OpenSCManager call fails, with access denied.
  winsvc_testing::FailNext(winsvc_testing::TServiceFunction::sfOpenSCManager, ERROR_ACCESS_DENIED);
  MessageBoxAnswerer answerer;
  try {
    // A manager that does not open raises an EOSError out of RegisterAllServices instead of
    // showing an error box.
    ServiceApplication->RegisterAllServices(true, false);
    ADD_FAILURE() << "no error";
  } catch (const EOSError& E) {
    EXPECT_EQ(E.ErrorCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(E.Message(), "System Error.  Code: 5.\r\nAccess is denied");
  }
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_TRUE(winsvc_testing::InstalledServices().empty());
}

TEST_F(InstallTest, FailureOfOneServiceStillRegistersTheNextAndShowsNoSuccess) {
  // The first service fails in BeforeInstall, before it is registered.
  TTestService* first = AddService("First");
  first->SetDisplayName("First Service");
  first->BeforeInstall = [](TService*) { throw Exception("not today"); };
  AddService("Second");
  // One box only, the first service's error; the loop still registers the second service, and no
  // success box follows a failure.
  const std::vector<ShownBox> boxes = Register(true, false);
  ExpectOneBox(boxes, "Error",
               "Service \"First Service\" failed to install with error: \"not today\"");
  EXPECT_FALSE(winsvc_testing::InstalledService("First").has_value());
  const auto second = winsvc_testing::InstalledService("Second");
  ASSERT_TRUE(second.has_value());
  // Two services share their process.
  EXPECT_EQ(second->ServiceType, 32u);
}

TEST_F(InstallTest, InstallEventsRunAroundTheRegistrationAndAFailingAfterInstallUndoesIt) {
  TTestService* service = AddService("Svc");
  TEventRecord events;
  // Each handler records whether the service is registered at that moment: 0 before the
  // registration, 1 after it.
  service->BeforeInstall = [&](TService* Sender) {
    events.Add("before " + Sender->Name() + " registered: " +
               std::to_string(winsvc_testing::InstalledService("Svc").has_value()));
  };
  service->AfterInstall = [&](TService* Sender) {
    events.Add("after " + Sender->Name() + " registered: " +
               std::to_string(winsvc_testing::InstalledService("Svc").has_value()));
    // Throwing after the registration makes the installation undo it.
    throw Exception("post-install step failed");
  };
  // The display name is the name while none is set.
  ExpectOneBox(Register(true, true), "Error",
               "Service \"Svc\" failed to install with error: \"post-install step failed\"");
  EXPECT_EQ(events.Entries(),
            (std::vector<std::string>{"before Svc registered: 0", "after Svc registered: 1"}));
  const auto left = winsvc_testing::InstalledService("Svc");
  // The undone service may be gone or only marked for deletion; both count as removed.
  EXPECT_TRUE(!left.has_value() || left->MarkedForDelete);
}

TEST_F(InstallTest, UninstallEventsAndTheirFailures) {
  TTestService* service = AddService("Svc");
  ASSERT_TRUE(Register(true, true).empty());
  TEventRecord events;
  // A failure before the removal leaves the service installed and shows its message as the
  // uninstall error.
  service->BeforeUninstall = [&](TService*) {
    events.Add("before");
    throw Exception("in use");
  };
  ExpectOneBox(Register(false, false), "Error",
               "Service \"Svc\" failed to uninstall with error: \"in use\"");
  EXPECT_TRUE(winsvc_testing::InstalledService("Svc").has_value());

  // Clearing the handler lets the second uninstall reach the removal itself.
  service->BeforeUninstall = nullptr;
  service->AfterUninstall = [&](TService*) {
    // Here the service is already gone, so the record reads 0.
    events.Add("after registered: " +
               std::to_string(winsvc_testing::InstalledService("Svc").has_value()));
    throw Exception("cleanup failed");
  };
  ExpectOneBox(Register(false, false), "Error",
               "Service \"Svc\" failed to uninstall with error: \"cleanup failed\"");
  // The removal stands.
  EXPECT_FALSE(winsvc_testing::InstalledService("Svc").has_value());
  // The second uninstall never calls BeforeUninstall, so "before" appears only once.
  EXPECT_EQ(events.Entries(), (std::vector<std::string>{"before", "after registered: 0"}));
}

TEST_F(InstallTest, RegistrationCarriesTagGroupDependenciesAndAccount) {
  TTestService* tagged = AddService("Tagged");
  // Any nonzero tag asks for a tag; the manager assigns its own, which is written back into TagID.
  // The test checks only that it is nonzero and matches, not that it stays 5.
  tagged->SetTagID(5);
  tagged->SetLoadGroup("Databases");
  auto* a = static_cast<TDependency*>(tagged->Dependencies()->Add());
  a->SetName("A");
  auto* g = static_cast<TDependency*>(tagged->Dependencies()->Add());
  g->SetName("G");
  // A group dependency is registered with a '+' before its name: "G" becomes "+G".
  g->SetIsGroup(true);
  tagged->SetServiceStartName("venue");
  tagged->SetPassword("secret");
  TTestService* untagged = AddService("Untagged");
  // Interactive adds 256 to the shared-process type 32, giving the 288 checked below.
  untagged->SetInteractive(true);
  ASSERT_TRUE(Register(true, true).empty());

  const auto first = winsvc_testing::InstalledService("Tagged");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->TagRequested);
  EXPECT_NE(first->TagId, 0u);
  EXPECT_EQ(tagged->TagID(), first->TagId);
  EXPECT_EQ(first->LoadOrderGroup, "Databases");
  EXPECT_EQ(first->Dependencies, (std::vector<std::string>{"A", "+G"}));
  EXPECT_EQ(first->ServiceStartName, std::optional<std::string>("venue"));
  // The password is only checked as set, never read back.
  EXPECT_TRUE(first->PasswordSet);
  EXPECT_EQ(first->ServiceType, 32u);

  const auto second = winsvc_testing::InstalledService("Untagged");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->TagRequested);
  EXPECT_EQ(untagged->TagID(), 0u);
  EXPECT_EQ(second->ServiceType, 288u);
  EXPECT_FALSE(second->ServiceStartName.has_value());
}

// ---------------------------------------------------------------------------------------------
// Run

class RunTest : public ServiceApplicationTest {
 protected:
  void SetUp() override {
    ServiceApplicationTest::SetUp();
    // Every Run in these tests follows Initialize.
    ServiceApplication->Initialize();
  }
  // The program's end: the exit procedure frees the modules and the services.
  void TearDown() override {
    // The exit procedure runs before the base TearDown, as it would at the program's end.
    RunExitProcs();
    ServiceApplicationTest::TearDown();
  }
};

TEST_F(RunTest, BothSwitchesInstallAndTheExitProcedureFreesEverything) {
  // With both switches given, install is chosen: only BeforeInstall runs.
  SetArguments({"-UNINSTALL", "/install"});
  TTestService* service = AddService("Svc");
  TPlainModule* module = nullptr;
  ServiceApplication->CreateForm(module);
  TEventRecord events;
  service->BeforeInstall = [&](TService*) { events.Add("install"); };
  service->BeforeUninstall = [&](TService*) { events.Add("uninstall"); };
  {
    MessageBoxAnswerer answerer;
    ServiceApplication->Run();
    ExpectOneBox(answerer.Boxes(), "Information", "Service installed successfully");
  }
  EXPECT_EQ(events.Entries(), (std::vector<std::string>{"install"}));
  EXPECT_TRUE(winsvc_testing::InstalledService("Svc").has_value());
  // Installing does not serve, so no status was ever reported.
  EXPECT_TRUE(winsvc_testing::StatusReports("Svc").empty());

  RunExitProcs();
  // After the exit procedure the service application owns nothing, and the plain module is gone
  // from Application.
  EXPECT_EQ(ServiceApplication->ComponentCount(), 0);
  EXPECT_EQ(Application->FindComponent("Plain"), nullptr);
}

TEST_F(RunTest, DispatcherThatCannotConnectIsLoggedUnderTheProgramFileName) {
  // "SILENT" alone changes nothing: the serving way.
  SetArguments({"-SILENT"});
  // The dispatcher's connection is refused, so Run cannot serve: it terminates the application and
  // logs one error event, with no box and nothing installed.
  winsvc_testing::AllowDispatcherConnect(false);
  AddService("Svc");
  MessageBoxAnswerer answerer;
  ServiceApplication->Run();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_TRUE(winsvc_testing::InstalledServices().empty());
  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 1u);
  // This event is logged under the program's file name, not under a service name.
  EXPECT_EQ(events[0].Source, ProgramFileName());
  EXPECT_EQ(events[0].Message, "The service process could not connect to the service controller");
  EXPECT_EQ(events[0].Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].Category, 0);
  EXPECT_EQ(events[0].EventId, 0u);
}

// Messages of the test to the application window while the services run.
constexpr UINT kRaise = WM_USER + 20;
constexpr UINT kAbort = WM_USER + 21;
constexpr UINT kProbe = WM_USER + 22;

class TTestWindowHook {
 public:
  // kRaise throws an ordinary exception, which the serving loop logs; kAbort throws EAbort, which
  // leaves no log entry; kProbe records Terminated and returns true to claim the message.
  bool Hook(TMessage& Message) {
    switch (Message.Msg) {
      case kRaise:
        throw Exception("window broke");
      case kAbort:
        throw EAbort("silent");
      case kProbe:
        TerminatedAtProbe = Application->Terminated();
        ProbeSeen = true;
        return true;
      default:
        return false;
    }
  }
  // ProbeSeen is atomic because the driver thread polls it. TerminatedAtProbe starts true, so a
  // probe that never ran fails the check; it is written on the main thread and read only after the
  // join.
  std::atomic<bool> ProbeSeen{false};
  bool TerminatedAtProbe = true;
};

TEST_F(RunTest, ServingWayRoutesStartsLogsMainThreadFailuresAndEndsWhenEveryServiceStopped) {
  SetArguments({});
  TEventRecord events;
  // The name points at a string literal, so capturing it by value stays valid for the whole run.
  for (const char* name : {"Alpha", "Beta"}) {
    TTestService* service = AddService(name);
    service->OnStart = [&events, name](TService*, bool&) {
      events.Add(std::string(name) + " starts");
    };
    service->SetOnStop(
        [&events, name](TService*, bool&) { events.Add(std::string(name) + " stops"); });
  }
  TTestWindowHook hook;
  Application->HookMainWindow(TWindowHook(&hook, &TTestWindowHook::Hook));

  // The driver thread plays the control manager while Run blocks the main thread.
  std::thread driver([&] {
    ASSERT_TRUE(winsvc_testing::WaitForDispatcher(kPatience));
    // The name is matched whatever its letter case.
    ASSERT_EQ(winsvc_testing::StartService("beta"), ERROR_SUCCESS);
    ASSERT_TRUE(winsvc_testing::WaitForState("Beta", SERVICE_RUNNING, kPatience));
    ASSERT_EQ(winsvc_testing::StartService("ALPHA"), ERROR_SUCCESS);
    ASSERT_TRUE(winsvc_testing::WaitForState("Alpha", SERVICE_RUNNING, kPatience));
    // A name that no service has is refused with ERROR_SERVICE_DOES_NOT_EXIST.
    ASSERT_EQ(winsvc_testing::StartService("Gamma"), ERROR_SERVICE_DOES_NOT_EXIST);
    // A failure on the main thread, a silent one and the end of the session: serving goes on.
    PostMessageW(Application->Handle(), kRaise, 0, 0);
    PostMessageW(Application->Handle(), kAbort, 0, 0);
    PostMessageW(Application->Handle(), WM_ENDSESSION, 1, 0);
    // The probe is posted last, so by the time it is seen the three earlier messages have been
    // dispatched in queue order.
    PostMessageW(Application->Handle(), kProbe, 0, 0);
    ASSERT_TRUE(PollFor([&] { return hook.ProbeSeen.load(); }));
    // Run returns only once both services have stopped; Alpha is stopped first and waited for, so
    // the stops are recorded in a fixed order.
    ASSERT_EQ(winsvc_testing::ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
    ASSERT_TRUE(winsvc_testing::WaitForState("Alpha", SERVICE_STOPPED, kPatience));
    ASSERT_EQ(winsvc_testing::ControlService("Beta", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  });
  ServiceApplication->Run();
  driver.join();
  Application->UnhookMainWindow(TWindowHook(&hook, &TTestWindowHook::Hook));

  EXPECT_FALSE(hook.TerminatedAtProbe);
  EXPECT_EQ(events.Entries(),
            (std::vector<std::string>{"Beta starts", "Alpha starts", "Alpha stops", "Beta stops"}));
  // The exception from kRaise is the only entry: EAbort and the end of the session left nothing in
  // the log.
  EXPECT_TRUE(winsvc_testing::WaitForDispatcherEnd(kPatience));
  const std::vector<TCapturedEvent> logged = CapturedEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Source, ProgramFileName());
  EXPECT_EQ(logged[0].Message, "window broke");
}

}  // namespace
