// The Windows API subset the programs call, on Linux: basic types, thread timers and
// synthesized keystrokes.
//
// Timers belong to the Qt event loop of the thread that creates them: their callbacks run only
// when that loop runs (a thread busy elsewhere delays them, as a Windows thread that does not
// pump its queue does).
//
// Keystrokes have two backends. On X11 a virtual key is the X key code of the current keyboard
// layout and key events go through XTest into the display's input stream, so they reach
// whatever window has the keyboard focus. Elsewhere (offscreen, Wayland, tests) a virtual key is
// a key of the US layout with the Windows key numbers, and key events go to the application's
// focused widget as Qt key events.
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using SHORT = std::int16_t;
using WCHAR = char16_t;
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct HWND__;
using HWND = HWND__*;

// Callback of a timer: window (none for thread timers), WM_TIMER, the timer's identifier and the
// time in milliseconds since the system started.
using TIMERPROC = void (*)(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

constexpr UINT WM_TIMER = 0x0113;
constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

// Virtual keys the programs name.
constexpr BYTE VK_BACK = 0x08;
constexpr BYTE VK_TAB = 0x09;
constexpr BYTE VK_RETURN = 0x0D;
constexpr BYTE VK_ESCAPE = 0x1B;
constexpr BYTE VK_SPACE = 0x20;

// Creates a timer on the calling thread's event loop that calls lpTimerFunc every uElapse
// milliseconds until it is killed. Only window-less timers exist here: hWnd must be null and
// lpTimerFunc set. nIDEvent 0 (or an identifier that is not one of this thread's timers) makes
// a new timer with an identifier chosen here; the identifier of an existing timer of this thread
// replaces its period and callback. Returns the timer's identifier, 0 on failure (a window, no
// callback, or a thread without a Qt event loop).
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);

// Destroys a window-less timer of the calling thread; false when there is no such timer. Safe
// inside the timer's own callback.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// The virtual key that types ch in the current keyboard layout (low byte) and the shift state it
// needs (high byte: 1 Shift, 2 Ctrl, 4 Alt); -1 when the layout cannot type ch.
SHORT VkKeyScanW(WCHAR ch);

// Injects one key event: down, or up with KEYEVENTF_KEYUP. bScan and dwExtraInfo are accepted
// and not used. The virtual key 255 types nothing. Call it on the thread that runs the
// application's event loop.
void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, ULONG_PTR dwExtraInfo);

// Milliseconds since the system started (wraps after 49.7 days).
DWORD GetTickCount();

// Where synthesized keystrokes go. Automatic: X11 when the application runs on an X display
// that offers XTest, the focused widget otherwise.
enum class TKeystrokeBackend { kbAutomatic, kbX11, kbWidget };
void SetKeystrokeBackend(TKeystrokeBackend backend);
// The backend in use (never kbAutomatic).
TKeystrokeBackend ActiveKeystrokeBackend();
