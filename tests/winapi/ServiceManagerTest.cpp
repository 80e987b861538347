/*
 * Exercises the in-process service control manager: installing and deleting services through SC
 * handles, refusing bad names and texts, one-shot injected failures, and a dispatcher running a
 * table of two services. Before each test the fixture selects the in-process manager and resets
 * the shared gWorld. Service mains and handlers write to gWorld under its lock, while the test
 * thread drives them with StartService and ControlService and waits with WaitForDispatcher,
 * WaitForState and WaitForServiceMainReturn. StartServiceCtrlDispatcherW blocks until every
 * started service has stopped or EndDispatcher is called, so DispatcherThread runs it on a thread
 * of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WinSvc.h"
#include "WinSvcTesting.h"

namespace {

using namespace std::chrono_literals;
using namespace winsvc_testing;

// Upper bound for each wait. A test goes on as soon as the awaited state is reached.
constexpr auto kWait = 20s;

// What the services of the test table saw. Guarded by Lock; the service mains, the handlers
// (dispatcher thread) and the test thread touch it. Service 0 is Alpha, 1 is Beta.
struct TServiceWorld {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Started;  // "name arg1 arg2" per service main call
  // Thread id of each service main call, in the same order as Started.
  std::vector<DWORD> MainThreads;
  std::vector<std::pair<DWORD, DWORD>> Controls;  // code, thread that ran the handler
  // Indexed by the Service template argument. It is set by a stop or shutdown control or by
  // ReleaseAll, and cleared when that service's main starts.
  bool StopRequested[2] = {false, false};
  bool HoldStartPending = false;  // the mains wait in start pending until cleared
  // The handle returned by the latest handler registration. It is 0 when that registration failed.
  SERVICE_STATUS_HANDLE LastHandle = 0;

  // gWorld outlives every test, so all of its state is cleared in SetUp.
  void Reset() {
    std::lock_guard lock(Lock);
    Started.clear();
    MainThreads.clear();
    Controls.clear();
    StopRequested[0] = StopRequested[1] = false;
    HoldStartPending = false;
    LastHandle = 0;
  }
  // Sets both stop flags and clears the hold. A service main still waiting on Changed then
  // proceeds to its stop reports instead of blocking past the test.
  void ReleaseAll() {
    std::lock_guard lock(Lock);
    StopRequested[0] = StopRequested[1] = true;
    HoldStartPending = false;
    Changed.notify_all();
  }
  void SetHoldStartPending(bool hold) {
    std::lock_guard lock(Lock);
    HoldStartPending = hold;
    Changed.notify_all();
  }
};

TServiceWorld gWorld;

void Report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted) {
  // The wait hint is fixed at 15000 and checked in the controls test. An EXPECT is used so that a
  // refused report fails the test while the main still runs to its end.
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 15000};
  EXPECT_EQ(SetServiceStatus(handle, &status), 1);
}

template <int Service>
void Handler(DWORD code) {
  std::lock_guard lock(gWorld.Lock);
  // The calling thread's id is stored with the code, so a test can prove which thread ran the
  // handler.
  gWorld.Controls.emplace_back(code, GetCurrentThreadId());
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN)
    gWorld.StopRequested[Service] = true;
  gWorld.Changed.notify_all();
}

// A service that reports start pending, running (accepting stop and shutdown), waits for a stop
// or shutdown, and reports stop pending and stopped.
template <int Service>
void ServiceMain(DWORD argc, WCHAR** argv) {
  std::string started;
  // argv[0] is the name as StartService was given it. For example, StartService("beta", {"-x",
  // "ё"}) gives "beta -x ё".
  for (DWORD i = 0; i < argc; ++i)
    started += (i > 0 ? " " : "") + Utf8(argv[i]);
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(argv[0], Handler<Service>);
  {
    std::lock_guard lock(gWorld.Lock);
    gWorld.Started.push_back(started);
    gWorld.MainThreads.push_back(GetCurrentThreadId());
    gWorld.LastHandle = handle;
    // Clearing the flag lets a service that was stopped earlier start again and wait for a new
    // stop.
    gWorld.StopRequested[Service] = false;
    gWorld.Changed.notify_all();
  }
  // The start is recorded before this check, so a failed registration still shows up in Started
  // and leaves LastHandle at 0.
  if (handle == 0)
    return;
  Report(handle, SERVICE_START_PENDING, 0);
  {
    std::unique_lock lock(gWorld.Lock);
    gWorld.Changed.wait(lock, [] { return !gWorld.HoldStartPending; });
  }
  Report(handle, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  {
    std::unique_lock lock(gWorld.Lock);
    gWorld.Changed.wait(lock, [] { return gWorld.StopRequested[Service]; });
  }
  Report(handle, SERVICE_STOP_PENDING, 0);
  Report(handle, SERVICE_STOPPED, 0);
}

WCHAR gAlpha[] = u"Alpha";
WCHAR gBeta[] = u"Beta";
// The entry's position gives the Service index for its handler and main. The null entry ends the
// table.
const SERVICE_TABLE_ENTRYW kTable[] = {
    {gAlpha, ServiceMain<0>}, {gBeta, ServiceMain<1>}, {nullptr, nullptr}};

// Runs the dispatcher on a thread of its own and tells its result.
class DispatcherThread {
 public:
  DispatcherThread() {
    FThread = std::thread([this] {
      FThreadId = GetCurrentThreadId();
      // The dispatcher's result passes through the promise, so Result can wait for it and Returned
      // can poll it.
      FResult.set_value(StartServiceCtrlDispatcherW(kTable));
    });
    FFuture = FResult.get_future();
  }
  // EndDispatcher is called so the join can complete even when a test has not ended the dispatcher
  // itself.
  ~DispatcherThread() {
    EndDispatcher();
    FThread.join();
  }
  // The dispatcher's answer; waits for it.
  BOOL Result() { return FFuture.get(); }
  // Polls the future without blocking.
  bool Returned() { return FFuture.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<BOOL> FResult;
  std::future<BOOL> FFuture;
  std::atomic<DWORD> FThreadId{0};
  std::thread FThread;
};

class ServiceManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    UseInProcessServiceManager();
    gWorld.Reset();
  }
  void TearDown() override {
    // Releases any service main still waiting before the manager selection is restored for later
    // tests.
    gWorld.ReleaseAll();
    UseInProcessServiceManager();
    UseSystemdServiceManager();
  }

  static SC_HANDLE OpenManager() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr);
    return manager;
  }

  static SC_HANDLE Install(SC_HANDLE manager, const WCHAR* name) {
    // u"\0" is an empty dependency list, and the password is empty.
    return CreateServiceW(manager, name, u"Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/opt/x/server", u"", nullptr,
                          u"\0", nullptr, u"");
  }

  // Only meaningful right after the call under test, because the last error is per thread and
  // later calls may overwrite it.
  static void ExpectFailure(DWORD expected) { EXPECT_EQ(GetLastError(), expected); }
};

TEST_F(ServiceManagerTest, InstallRecordsExactlyWhatCreateServiceGot) {
  SC_HANDLE manager = OpenManager();
  SC_HANDLE service =
      CreateServiceW(manager, u"KVService", u"Pallwick Mobile Server", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
                     SERVICE_ERROR_SEVERE, u"/opt/app/server", u"", nullptr,
                     u"Database\0+Network\0\0", u"svcuser", u"secret");
  ASSERT_NE(service, nullptr);
  // The lookup ignores case, but the record keeps the name as CreateServiceW got it.
  const std::optional<TInstalledService> installed = InstalledService("kvservice");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->Name, "KVService");
  EXPECT_EQ(installed->DisplayName, "Pallwick Mobile Server");
  // 0x110 is SERVICE_WIN32_OWN_PROCESS (0x10) together with SERVICE_INTERACTIVE_PROCESS (0x100).
  EXPECT_EQ(installed->ServiceType, 0x110u);
  EXPECT_EQ(installed->StartType, SERVICE_DEMAND_START);
  EXPECT_EQ(installed->ErrorControl, SERVICE_ERROR_SEVERE);
  EXPECT_EQ(installed->BinaryPathName, "/opt/app/server");
  EXPECT_EQ(installed->LoadOrderGroup, "");
  EXPECT_FALSE(installed->TagRequested);
  // The list is split at each NUL up to the empty entry, and the '+' prefix is stored as given.
  EXPECT_EQ(installed->Dependencies, (std::vector<std::string>{"Database", "+Network"}));
  EXPECT_EQ(installed->ServiceStartName, "svcuser");
  // The record shows only that a password was given.
  EXPECT_TRUE(installed->PasswordSet);
  EXPECT_FALSE(installed->MarkedForDelete);
  EXPECT_EQ(CloseServiceHandle(service), 1);
  EXPECT_EQ(CloseServiceHandle(manager), 1);
  // Records leave only through DeleteService, as the next tests show.
  EXPECT_EQ(InstalledServices().size(), 1u) << "closing handles removes nothing";
}

TEST_F(ServiceManagerTest, DefaultsOfOptionalArguments) {
  SC_HANDLE manager = OpenManager();
  DWORD tag = 0;
  SC_HANDLE service =
      CreateServiceW(manager, u"Second", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_SHARE_PROCESS,
                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/server", u"Group", &tag,
                     nullptr, nullptr, u"");
  ASSERT_NE(service, nullptr);
  // A null display name falls back to the service name. Passing a tag pointer makes the manager
  // write the assigned tag, here 1, into it and keep it in the record.
  const TInstalledService installed = *InstalledService("Second");
  EXPECT_EQ(installed.DisplayName, "Second") << "no display name: the name";
  EXPECT_EQ(installed.LoadOrderGroup, "Group");
  EXPECT_TRUE(installed.TagRequested);
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(installed.TagId, 1u);
  EXPECT_TRUE(installed.Dependencies.empty());
  // A null account name leaves ServiceStartName without a value.
  EXPECT_FALSE(installed.ServiceStartName.has_value());
  EXPECT_FALSE(installed.PasswordSet);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, SecondInstallOfTheSameNameFails) {
  SC_HANDLE manager = OpenManager();
  SC_HANDLE first = Install(manager, u"KVService");
  ASSERT_NE(first, nullptr);
  SetLastError(ERROR_SUCCESS);
  // Names clash regardless of case. The failed install leaves a single record.
  EXPECT_EQ(Install(manager, u"KVSERVICE"), nullptr);
  ExpectFailure(ERROR_SERVICE_EXISTS);
  EXPECT_EQ(InstalledServices().size(), 1u);
  CloseServiceHandle(first);
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, OpenAndDeleteOfAnUnknownNameFail) {
  SC_HANDLE manager = OpenManager();
  EXPECT_EQ(OpenServiceW(manager, u"Missing", SERVICE_ALL_ACCESS), nullptr);
  ExpectFailure(ERROR_SERVICE_DOES_NOT_EXIST);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(DeleteService(nullptr), 0);
  ExpectFailure(ERROR_INVALID_HANDLE);
  CloseServiceHandle(manager);
}

// DeleteService only marks the service. The record stays until the last open handle to it is
// closed. Until then every further delete, through any handle, and any new install of the name
// fail with ERROR_SERVICE_MARKED_FOR_DELETE.
TEST_F(ServiceManagerTest, DeleteMarksTheServiceWhichGoesWithItsLastHandle) {
  SC_HANDLE manager = OpenManager();
  SC_HANDLE created = Install(manager, u"KVService");
  SC_HANDLE opened = OpenServiceW(manager, u"kvservice", SERVICE_ALL_ACCESS);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(DeleteService(opened), 1);
  EXPECT_TRUE(InstalledService("KVService")->MarkedForDelete);

  EXPECT_EQ(DeleteService(opened), 0);
  ExpectFailure(ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(DeleteService(created), 0) << "through another handle as well";
  ExpectFailure(ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Install(manager, u"KVService"), nullptr);
  ExpectFailure(ERROR_SERVICE_MARKED_FOR_DELETE);

  CloseServiceHandle(opened);
  EXPECT_TRUE(InstalledService("KVService").has_value()) << "one handle is still open";
  CloseServiceHandle(created);
  EXPECT_FALSE(InstalledService("KVService").has_value());
  EXPECT_EQ(OpenServiceW(manager, u"KVService", SERVICE_ALL_ACCESS), nullptr);
  ExpectFailure(ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE again = Install(manager, u"KVService");
  EXPECT_NE(again, nullptr) << "the name is free again";
  CloseServiceHandle(again);
  CloseServiceHandle(manager);
}

struct TRefusedCase {
  const char16_t* name;
  const char16_t* displayName;
  const char16_t* path;
  DWORD expected;
};

TEST_F(ServiceManagerTest, NamesAndTextsThatWouldBreakAUnitFileAreRefused) {
  // 257 characters is one of the refused name lengths.
  const std::u16string tooLong(257, u'a');
  const TRefusedCase cases[] = {
      {u"", u"Display", u"/bin/x", ERROR_INVALID_NAME},
      {u"a/b", u"Display", u"/bin/x", ERROR_INVALID_NAME},
      {u"..\\b", u"Display", u"/bin/x", ERROR_INVALID_NAME},
      {u"line\nbreak", u"Display", u"/bin/x", ERROR_INVALID_NAME},
      {tooLong.c_str(), u"Display", u"/bin/x", ERROR_INVALID_NAME},
      {u"Good", u"two\nlines", u"/bin/x", ERROR_INVALID_PARAMETER},
      {u"Good", u"Display", u"/bin/x\nExecStartPre=/bin/evil", ERROR_INVALID_PARAMETER},
      {u"Good", u"Display", u"", ERROR_INVALID_PARAMETER},
  };
  SC_HANDLE manager = OpenManager();
  for (const TRefusedCase& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateServiceW(manager, c.name, c.displayName, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             c.path, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr)
        << Utf8(c.name) << " / " << Utf8(c.displayName);
    EXPECT_EQ(GetLastError(), c.expected) << Utf8(c.name);
  }
  SetLastError(ERROR_SUCCESS);
  // Dependency names are checked like service names, so a '/' in one refuses the whole install.
  EXPECT_EQ(CreateServiceW(manager, u"Good", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/x", nullptr, nullptr,
                           u"bad/dependency\0\0", nullptr, nullptr),
            nullptr);
  ExpectFailure(ERROR_INVALID_NAME);
  EXPECT_TRUE(InstalledServices().empty());
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, HandlesAreChecked) {
  SC_HANDLE manager = OpenManager();
  SC_HANDLE service = Install(manager, u"KVService");
  // Each handle is checked for its kind, so a service handle cannot stand in for a manager handle,
  // nor the reverse.
  EXPECT_EQ(Install(service, u"Other"), nullptr) << "a service handle is no manager";
  ExpectFailure(ERROR_INVALID_HANDLE);
  EXPECT_EQ(DeleteService(manager), 0) << "a manager handle is no service";
  ExpectFailure(ERROR_INVALID_HANDLE);
  ASSERT_EQ(CloseServiceHandle(manager), 1);
  // A handle is invalid once closed, so a second close fails.
  EXPECT_EQ(CloseServiceHandle(manager), 0) << "closed twice";
  ExpectFailure(ERROR_INVALID_HANDLE);
  EXPECT_EQ(Install(manager, u"Other"), nullptr) << "a closed manager";
  ExpectFailure(ERROR_INVALID_HANDLE);
  CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, OnlyThisComputersActiveDatabaseOpens) {
  EXPECT_EQ(OpenSCManagerW(u"otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  ExpectFailure(RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManagerW(nullptr, u"Elsewhere", SC_MANAGER_ALL_ACCESS), nullptr);
  ExpectFailure(ERROR_DATABASE_DOES_NOT_EXIST);
  // An empty machine name counts as local, and "ServicesActive" is the one database name accepted.
  SC_HANDLE manager = OpenSCManagerW(u"", u"ServicesActive", SC_MANAGER_ALL_ACCESS);
  EXPECT_NE(manager, nullptr);
  CloseServiceHandle(manager);
}

struct TFailCase {
  TServiceFunction function;
  DWORD code;
};

TEST_F(ServiceManagerTest, InjectedFailuresHitTheNextCallOnly) {
  const TFailCase cases[] = {
      {TServiceFunction::sfOpenSCManager, ERROR_ACCESS_DENIED},
      {TServiceFunction::sfCreateService, ERROR_SERVICE_EXISTS},
      {TServiceFunction::sfOpenService, ERROR_ACCESS_DENIED},
      {TServiceFunction::sfDeleteService, ERROR_ACCESS_DENIED},
  };
  // In each case exactly one of the four calls fails once, and its retry succeeds. failed records
  // that the failure happened, and the non-null handles prove the retries worked. The manager is
  // selected anew at the start of each case.
  for (const TFailCase& c : cases) {
    UseInProcessServiceManager();
    FailNext(c.function, c.code);
    SetLastError(ERROR_SUCCESS);
    bool failed = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
      failed = true;
      manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    }
    SC_HANDLE created = Install(manager, u"KVService");
    if (created == nullptr) {
      failed = true;
      created = Install(manager, u"KVService");
    }
    SC_HANDLE opened = OpenServiceW(manager, u"KVService", SERVICE_ALL_ACCESS);
    if (opened == nullptr) {
      failed = true;
      opened = OpenServiceW(manager, u"KVService", SERVICE_ALL_ACCESS);
    }
    if (DeleteService(opened) == 0) {
      failed = true;
      // A failed DeleteService leaves the mark unset.
      EXPECT_FALSE(InstalledService("KVService")->MarkedForDelete)
          << "a failed call changes nothing";
      EXPECT_EQ(DeleteService(opened), 1);
    }
    EXPECT_TRUE(failed) << static_cast<int>(c.function);
    EXPECT_NE(manager, nullptr);
    EXPECT_NE(created, nullptr);
    EXPECT_NE(opened, nullptr);
    CloseServiceHandle(opened);
    CloseServiceHandle(created);
    CloseServiceHandle(manager);
  }
  // A failed CreateService installs nothing.
  UseInProcessServiceManager();
  FailNext(TServiceFunction::sfCreateService, ERROR_ACCESS_DENIED);
  SC_HANDLE manager = OpenManager();
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(Install(manager, u"KVService"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(InstalledServices().empty());
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, DispatcherRefusedOrGivenAnEmptyTableFails) {
  // Refusing the connection makes the dispatcher fail at once instead of blocking.
  AllowDispatcherConnect(false);
  EXPECT_EQ(StartServiceCtrlDispatcherW(kTable), 0);
  ExpectFailure(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  AllowDispatcherConnect(true);
  const SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
  // A table with no service entry and a null table are both invalid parameters.
  EXPECT_EQ(StartServiceCtrlDispatcherW(empty), 0);
  ExpectFailure(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(StartServiceCtrlDispatcherW(nullptr), 0);
  ExpectFailure(ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceManagerTest, StartRunsTheTablesServiceMainOnANewThreadWithItsName) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  // The name is found regardless of case. The main receives it as given, followed by the
  // arguments.
  EXPECT_EQ(StartService("beta", {"-x", "ё"}), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Beta", SERVICE_RUNNING, kWait));
  {
    std::lock_guard lock(gWorld.Lock);
    EXPECT_EQ(gWorld.Started, std::vector<std::string>{"beta -x ё"});
    ASSERT_EQ(gWorld.MainThreads.size(), 1u);
    // The main runs on a new thread, neither the dispatcher's nor the test's.
    EXPECT_NE(gWorld.MainThreads[0], DispatcherThreadId());
    EXPECT_NE(gWorld.MainThreads[0], GetCurrentThreadId());
  }
  // A second start of a running service fails, as does the start of a name missing from the table.
  EXPECT_EQ(StartService("Beta"), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(StartService("Gamma"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(StatusReports("Alpha").empty()) << "the other service did not start";
  // The dispatcher keeps blocking while Beta runs.
  EXPECT_FALSE(dispatcher.Returned());
}

TEST_F(ServiceManagerTest, StartWithoutADispatcherTimesOut) {
  // With no dispatcher, the start waits until it times out instead of failing at once.
  EXPECT_EQ(StartService("Alpha"), ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST_F(ServiceManagerTest, ControlsRunOnTheDispatchersThreadAndStopEndsTheDispatcher) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  const DWORD dispatcherThread = DispatcherThreadId();
  ASSERT_EQ(StartService("Alpha"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_RUNNING, kWait));

  // INTERROGATE and the custom code 200 are delivered. PAUSE and CONTINUE are refused because the
  // accepted mask 5 holds only stop and shutdown. Beta never started, so it is not active.
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_INTERROGATE), ERROR_SUCCESS);
  EXPECT_EQ(ControlService("Alpha", 200), ERROR_SUCCESS) << "a custom code";
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_CONTINUE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(ControlService("Beta", SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  // Stopping the only started service lets the dispatcher return 1.
  EXPECT_EQ(dispatcher.Result(), 1);

  std::lock_guard lock(gWorld.Lock);
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {SERVICE_CONTROL_INTERROGATE, dispatcherThread},
      {200, dispatcherThread},
      {SERVICE_CONTROL_STOP, dispatcherThread}};
  EXPECT_EQ(gWorld.Controls, expected) << "handled at once, in order, on the dispatcher's thread";
  std::vector<DWORD> states;
  for (const SERVICE_STATUS& status : StatusReports("Alpha"))
    states.push_back(status.dwCurrentState);
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                        SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  // 5 is SERVICE_ACCEPT_STOP (1) combined with SERVICE_ACCEPT_SHUTDOWN (4), as the RUNNING report
  // gave it.
  EXPECT_EQ(StatusReports("Alpha")[1].dwControlsAccepted, 5u);
  EXPECT_EQ(StatusReports("Alpha")[1].dwWaitHint, 15000u);
}

TEST_F(ServiceManagerTest, PendingStateRefusesControlsAndStoppedServiceIsNotActive) {
  // The hold is set before the dispatcher starts, so Alpha's main stays in start pending until it
  // is released.
  gWorld.SetHoldStartPending(true);
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  ASSERT_EQ(StartService("Alpha"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_START_PENDING, kWait));
  // Controls are refused while the service is pending.
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  gWorld.SetHoldStartPending(false);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_RUNNING, kWait));
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_SHUTDOWN), ERROR_SUCCESS);
  EXPECT_EQ(dispatcher.Result(), 1);
  // Once the service has stopped, it counts as not active even for INTERROGATE.
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceManagerTest, DispatcherReturnsAfterItsOnlyServiceStopped) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  ASSERT_EQ(StartService("Alpha"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_RUNNING, kWait));
  ASSERT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  EXPECT_EQ(dispatcher.Result(), 1);
  // A 0 ms wait succeeds only if the main had already returned when the dispatcher's result became
  // ready.
  EXPECT_TRUE(WaitForServiceMainReturn("Alpha", 0ms)) << "its service main returned first";
  // The dispatcher's thread id reads 0 once the dispatcher has returned.
  EXPECT_EQ(DispatcherThreadId(), 0u);
}

TEST_F(ServiceManagerTest, DispatcherWaitsForEveryStartedServiceAndAStoppedOneMayStartAgain) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  ASSERT_EQ(StartService("Alpha"), ERROR_SUCCESS);
  ASSERT_EQ(StartService("Beta"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_RUNNING, kWait));
  ASSERT_TRUE(WaitForState("Beta", SERVICE_RUNNING, kWait));

  ASSERT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForServiceMainReturn("Alpha", kWait));
  EXPECT_FALSE(dispatcher.Returned()) << "Beta still runs";
  // A service whose main has returned can be started again while the dispatcher waits for Beta.
  ASSERT_EQ(StartService("Alpha", {"again"}), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Alpha", SERVICE_RUNNING, kWait));

  ASSERT_EQ(ControlService("Beta", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForServiceMainReturn("Beta", kWait));
  EXPECT_FALSE(dispatcher.Returned()) << "Alpha runs again";
  ASSERT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  EXPECT_EQ(dispatcher.Result(), 1);
  std::lock_guard lock(gWorld.Lock);
  std::vector<std::string> started = gWorld.Started;
  ASSERT_EQ(started.size(), 3u);
  // Alpha and Beta start together, so their order is sorted away. The restart stays last.
  std::sort(started.begin(), started.begin() + 2);  // the first two start at the same time
  EXPECT_EQ(started, (std::vector<std::string>{"Alpha", "Beta", "Alpha again"}));
  // 8 is four reports for each of Alpha's two runs.
  EXPECT_EQ(StatusReports("Alpha").size(), 8u) << "the reports of both runs";
}

TEST_F(ServiceManagerTest, EndDispatcherReturnsWithoutAnyStart) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  EXPECT_FALSE(dispatcher.Returned());
  SetLastError(ERROR_SUCCESS);
  // Only one dispatcher may run at a time, and a second one fails at once.
  EXPECT_EQ(StartServiceCtrlDispatcherW(kTable), 0) << "a second dispatcher";
  ExpectFailure(ERROR_SERVICE_ALREADY_RUNNING);
  EndDispatcher();
  EXPECT_EQ(dispatcher.Result(), 1);
}

TEST_F(ServiceManagerTest, HandlerRegistrationFailsOutsideTheTableOrWhenInjected) {
  // Registration succeeds only for a name in the running dispatcher's table. Without a dispatcher,
  // or for Gamma, it fails with ERROR_SERVICE_NOT_IN_EXE.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Alpha", Handler<0>), 0u) << "no dispatcher";
  ExpectFailure(ERROR_SERVICE_NOT_IN_EXE);
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Gamma", Handler<0>), 0u);
  ExpectFailure(ERROR_SERVICE_NOT_IN_EXE);

  // After the injected failure Alpha's main gets handle 0 and returns without any report. The
  // dispatcher then treats Alpha as ended and returns.
  FailNext(TServiceFunction::sfRegisterServiceCtrlHandler, ERROR_ACCESS_DENIED);
  ASSERT_EQ(StartService("Alpha"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForServiceMainReturn("Alpha", kWait));
  {
    std::lock_guard lock(gWorld.Lock);
    EXPECT_EQ(gWorld.LastHandle, 0u);
  }
  EXPECT_TRUE(StatusReports("Alpha").empty());
  EXPECT_EQ(ControlService("Alpha", SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(dispatcher.Result(), 1) << "a service that could not register has ended";
}

TEST_F(ServiceManagerTest, StatusReportsAreCheckedAndAnInjectedFailureKeepsNothing) {
  DispatcherThread dispatcher;
  ASSERT_TRUE(WaitForDispatcher(kWait));
  // The test thread may register for a table entry itself, and the name matches regardless of
  // case.
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(u"alpha", Handler<0>);
  ASSERT_NE(handle, 0u);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 5, 0, 0, 0, 0};
  // A value never handed out as a handle fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(SetServiceStatus(handle + 1000, &status), 0);
  ExpectFailure(ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetServiceStatus(handle, nullptr), 0);
  ExpectFailure(ERROR_INVALID_PARAMETER);
  // 8 is above the highest service state, SERVICE_PAUSED (7), so the status is refused as invalid
  // data.
  status.dwCurrentState = 8;
  EXPECT_EQ(SetServiceStatus(handle, &status), 0);
  ExpectFailure(ERROR_INVALID_DATA);
  status.dwCurrentState = SERVICE_RUNNING;
  // The injected failure stores no report, as the empty list right after it shows.
  FailNext(TServiceFunction::sfSetServiceStatus, ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetServiceStatus(handle, &status), 0);
  ExpectFailure(ERROR_INVALID_HANDLE);
  EXPECT_TRUE(StatusReports("Alpha").empty());
  status.dwCheckPoint = 3;
  EXPECT_EQ(SetServiceStatus(handle, &status), 1);
  // Reports are looked up regardless of case, and they keep the fields as sent.
  const std::vector<SERVICE_STATUS> reports = StatusReports("ALPHA");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dwCheckPoint, 3u);
  EXPECT_EQ(reports[0].dwControlsAccepted, 5u);
}

}  // namespace
