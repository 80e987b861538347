// The busy cursor of a lookup: the hourglass from now until the message loop runs again.
#pragma once

#include "Windows.h"

// Shows the hourglass at once and sets a window-less 1 ms timer that restores the default
// cursor. The timer's callback runs only from the main thread's message loop, so the hourglass
// stays for as long as the caller keeps the main thread busy.
void ShowBusy();

// The timer's callback: the default cursor again, and this timer (only this one) is gone.
void BusyTimerProc(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
