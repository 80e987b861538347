#include "uKVServerService.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kbmMWServer.h"
#include "udmKVServer.h"

TKVService* KVService = nullptr;

TKVService::TKVService(TComponent* AOwner) : TService(AOwner) {
  SetName("KVService");
  SetDisplayName("Pallwick Mobile Server");
  SetAllowPause(false);
  SetWaitHint(15000);
  OnStart = [this](TService* Sender, bool& Started) { ServiceStart(Sender, Started); };
  SetOnStop([this](TService* Sender, bool& Stopped) { ServiceStop(Sender, Stopped); });
}

TKVService::~TKVService() {
  if (KVService == this)
    KVService = nullptr;
}

void ServiceControlHandler(DWORD CtrlCode) {
  if (KVService != nullptr)
    KVService->ForwardControlCode(CtrlCode);
}

TServiceController TKVService::GetServiceController() {
  return &ServiceControlHandler;
}

// On the service thread while the service reports start pending: the whole preparation of the
// core, the database included, runs inside the wait hint.
void TKVService::ServiceStart(TService*, bool&) {
  if (Status() != csRunning) {
    dmKVServer->InitServer();
    dmKVServer->SetActive(true);
  }
}

void TKVService::ServiceStop(TService*, bool&) {
  if (Status() == csStopped)
    return;
  // The stop may wait for running requests: the service manager hears that it goes on
  // before its wait hint runs out, so that it does not kill the program meanwhile.
  dmKVServer->kbmMWServer->OnStopWait = [this](const std::function<bool()>& stopped) {
    ReportStopPendingUntil(stopped);
  };
  struct TPlainWaitAtEnd {
    ~TPlainWaitAtEnd() { dmKVServer->kbmMWServer->OnStopWait = nullptr; }
  } plainWaitAtEnd;
  dmKVServer->SetActive(false);
}

void TKVService::ReportStopPendingUntil(const std::function<bool()>& stopped) {
  // Each report grants another wait hint; one every third of it leaves room for a late one.
  const auto interval = std::chrono::milliseconds(std::max(3, WaitHint()) / 3);
  constexpr auto kLook = std::chrono::milliseconds(10);
  auto nextReport = std::chrono::steady_clock::now() + interval;
  while (!stopped()) {
    std::this_thread::sleep_for(kLook);
    if (std::chrono::steady_clock::now() >= nextReport) {
      SetStatus(csStopPending);
      nextReport += interval;
    }
  }
}
