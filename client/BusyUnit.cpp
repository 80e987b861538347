/*
 * Shows the hourglass until the message loop next runs the one-shot timer callback.
 */
#include "BusyUnit.h"

#include "Forms.h"

void ShowBusy() {
  Screen->SetCursor(crHourGlass);
  SetTimer(nullptr, 0, 1, BusyTimerProc);
}

void BusyTimerProc(HWND /*hwnd*/, UINT /*uMsg*/, UINT_PTR idEvent, DWORD /*dwTime*/) {
  Screen->SetCursor(crDefault);
  // Without this, the timer would fire again every millisecond.
  KillTimer(nullptr, idEvent);
}
