// Helpers of the service framework tests: services whose events the test sets, a control
// dispatcher run on a thread of the test, the in-process control manager and the captured event
// log.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LockedRecord.h"
#include "SvcMgr.h"
#include "WinEventLog.h"
#include "WinSvc.h"
#include "WinSvcTesting.h"

namespace service_test {

using namespace std::chrono_literals;

// Long enough for any loaded machine; a wait that runs out fails the test.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// A status report as the tests compare it.
struct TReport {
  DWORD State;
  DWORD CheckPoint;
  DWORD Accepted;
  friend bool operator==(const TReport&, const TReport&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TReport& r) {
    return out << "{state " << r.State << ", checkpoint " << r.CheckPoint << ", accepted "
               << r.Accepted << "}";
  }
};

inline std::vector<TReport> Reports(const std::string& name) {
  std::vector<TReport> reports;
  for (const SERVICE_STATUS& status : winsvc_testing::StatusReports(name))
    reports.push_back({status.dwCurrentState, status.dwCheckPoint, status.dwControlsAccepted});
  return reports;
}

// The services of a test reach their control handlers through these slots: a control handler
// is a plain function and gets no context.
inline constexpr int kSlots = 8;
inline TService* gServiceSlots[kSlots] = {};
template <int Slot>
void SlotController(DWORD CtrlCode) {
  gServiceSlots[Slot]->ForwardControlCode(CtrlCode);
}
template <int... Slots>
constexpr std::array<TServiceController, sizeof...(Slots)> MakeSlotControllers(
    std::integer_sequence<int, Slots...>) {
  return {&SlotController<Slots>...};
}
inline constexpr std::array<TServiceController, kSlots> kSlotControllers =
    MakeSlotControllers(std::make_integer_sequence<int, kSlots>());

// A thread-safe record of what the events did, in order.
using TEventRecord = testsupport::LockedRecord;

// A service whose custom control handler the test may replace.
class TTestService : public TService {
 public:
  TTestService(TComponent* AOwner, const std::string& name, int slot)
      : TService(AOwner), FSlot(slot) {
    SetName(name);
    gServiceSlots[slot] = this;
  }
  ~TTestService() override { gServiceSlots[FSlot] = nullptr; }

  TServiceController GetServiceController() override { return kSlotControllers[FSlot]; }

  std::function<bool(DWORD)> OnCustomControl;

  // A custom code the tests send after others: once the service thread took it, every code
  // sent before it has been handled. It changes nothing and reports nothing.
  static constexpr DWORD kMarkerCode = 254;
  int MarkersTaken() const { return FMarkersTaken.load(); }

 protected:
  bool HandleCustomControl(DWORD CtrlCode) override {
    if (CtrlCode == kMarkerCode) {
      ++FMarkersTaken;
      return true;
    }
    return OnCustomControl ? OnCustomControl(CtrlCode) : TService::HandleCustomControl(CtrlCode);
  }

 private:
  int FSlot;
  std::atomic<int> FMarkersTaken{0};
};

// The in-process control manager, the captured event log and a service application of the
// test's own; the dispatcher runs on a thread of the test with a table of the application's
// services, as Run builds it.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    winsvc_testing::UseInProcessServiceManager();
    CaptureEventLog();
    svcmgr_detail::ResetReportState();
    CreateServiceApplication();
  }

  void TearDown() override {
    if (FDispatcher.joinable()) {
      winsvc_testing::EndDispatcher();
      FDispatcher.join();
    }
    // Joins the threads on which the manager ran the services' main functions.
    winsvc_testing::UseInProcessServiceManager();
    FreeServiceApplication();
  }

  TTestService* AddService(const std::string& name) {
    TTestService* service = nullptr;
    ServiceApplication->CreateForm(service, name, ServiceApplication->ServiceCount());
    return service;
  }

  void RunDispatcher() {
    for (int i = 0; i < ServiceApplication->ComponentCount(); ++i)
      if (auto* service = dynamic_cast<TService*>(ServiceApplication->Components(i)))
        FNames.push_back(Utf16(service->Name()));
    for (std::u16string& name : FNames)
      FTable.push_back({name.data(), &ServiceMainCallback});
    FTable.push_back({nullptr, nullptr});
    FDispatcher =
        std::thread([this] { FDispatcherResult = StartServiceCtrlDispatcherW(FTable.data()); });
    ASSERT_TRUE(winsvc_testing::WaitForDispatcher(kPatience));
  }

  // Starts the service and waits until it reports the state.
  void Start(const std::string& name, DWORD untilState = SERVICE_RUNNING) {
    ASSERT_EQ(winsvc_testing::StartService(name), ERROR_SUCCESS);
    ASSERT_TRUE(winsvc_testing::WaitForState(name, untilState, kPatience));
  }

  // Sends a code and waits until the service thread has handled it: an interrogate sent after
  // it is answered only once the code before it is done.
  void Control(const std::string& name, DWORD code) {
    ASSERT_EQ(winsvc_testing::ControlService(name, code), ERROR_SUCCESS);
  }

  void WaitUntilEnded(const std::string& name) {
    ASSERT_TRUE(winsvc_testing::WaitForState(name, SERVICE_STOPPED, kPatience));
    ASSERT_TRUE(winsvc_testing::WaitForServiceMainReturn(name, kPatience));
  }

  // Polls the condition until it holds, at most for the tests' patience.
  static bool PollFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the service thread has handled every code sent to the service so far.
  void Settle(TTestService* service) {
    const int before = service->MarkersTaken();
    Control(service->Name(), TTestService::kMarkerCode);
    ASSERT_TRUE(PollFor([&] { return service->MarkersTaken() > before; }));
  }

  static std::vector<std::string> LoggedMessages() {
    std::vector<std::string> messages;
    for (const TCapturedEvent& event : CapturedEvents())
      messages.push_back(event.Message);
    return messages;
  }

  BOOL FDispatcherResult = 0;

 private:
  std::vector<std::u16string> FNames;
  std::vector<SERVICE_TABLE_ENTRYW> FTable;
  std::thread FDispatcher;
};

}  // namespace service_test
