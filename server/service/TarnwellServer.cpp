// The service program: the server core as the service KVService. With "INSTALL" or "UNINSTALL"
// it registers or removes the service; otherwise the service manager runs it.
#include "Forms.h"
#include "SvcMgr.h"
#include "System.h"
#include "uKVServerService.h"
#include "udmKVServer.h"

int main(int argc, char** argv) {
  InitProgramArgs(argc, argv);
  CreateServiceApplication();
  try {
    ServiceApplication->Initialize();
    ServiceApplication->SetTitle("Vormex Service");
    ServiceApplication->CreateForm(dmKVServer, "STANDARD");
    ServiceApplication->CreateForm(KVService);
    ServiceApplication->Run();
  } catch (...) {
    HandleLastResort();
  }
  // Program end: the data module with all its components, then the service.
  RunExitProcs();
  FreeServiceApplication();
  return 0;
}
