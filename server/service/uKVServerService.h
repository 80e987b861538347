// The service of the service program: KVService, whose start event prepares the server core and
// starts serving and whose stop event stops serving.
#pragma once

#include <functional>

#include "SvcMgr.h"

class TKVService : public TService {
 public:
  explicit TKVService(TComponent* AOwner);
  ~TKVService() override;

  void ServiceStart(TService* Sender, bool& Started);
  void ServiceStop(TService* Sender, bool& Stopped);
  // While a stop waits for running requests: reports the stop pending again every third of the
  // wait hint until stopped() answers true.
  void ReportStopPendingUntil(const std::function<bool()>& stopped);

  TServiceController GetServiceController() override;
};

// The control handler of KVService: hands every control code to the service in KVService.
void ServiceControlHandler(DWORD CtrlCode);

// The program's one service; the main block sets it when it creates the service, and it is
// cleared when that service goes.
extern TKVService* KVService;
