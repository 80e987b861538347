// The kiosk program: one window that shows the guest of each swiped card.
#include "Forms.h"
#include "System.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  InitProgramArgs(argc, argv);
  try {
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(Form1);
    Application->Run();
  } catch (...) {
    // Nothing else is left to handle it (no display, a window that cannot be built).
    HandleLastResort();
  }
  // Program end: the application's components go while Qt is still there (the window with its
  // data sets and their controls).
  RunExitProcs();
  return 0;
}
