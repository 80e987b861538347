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
  return 0;
}
