// The desktop server program: the server core behind one small window. It reads no
// command-line switch.
#include "Forms.h"
#include "SvcMgr.h"
#include "System.h"
#include "udmKVServer.h"
#include "ufrmKVServer.h"

int main(int argc, char** argv) {
  InitProgramArgs(argc, argv);
  // The service framework's start-up: the service application, whose hook on the application
  // window swallows WM_ENDSESSION, so the program does not end itself at the session's end.
  CreateServiceApplication();
  try {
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
  // The service framework's end: the service application goes, and its hook with it.
  FreeServiceApplication();
  return 0;
}
