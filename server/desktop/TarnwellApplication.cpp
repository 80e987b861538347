// The desktop server program: the server core behind one small window. It reads no
// command-line switch.
#include "Forms.h"
#include "System.h"
#include "udmKVServer.h"
#include "ufrmKVServer.h"

int main(int argc, char** argv) {
  InitProgramArgs(argc, argv);
  try {
    // The service framework's start-up joins here once it exists: it creates the service
    // application, whose hook on the application window swallows WM_ENDSESSION
    // (CreateServiceApplication), and its end frees it again (FreeServiceApplication).
    Application->Initialize();
    Application->SetTitle("Korvane Server");
    Application->CreateForm(dmKVServer, "ZIPPED");
    Application->CreateForm(frmKVServer);
    Application->Run();
  } catch (...) {
    HandleLastResort();
  }
  // Program end: the application's components go, the last created first (the window, then
  // the data module with all its components).
  RunExitProcs();
  return 0;
}
