#include "uKVServerService.h"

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
  if (Status() != csStopped)
    dmKVServer->SetActive(false);
}
