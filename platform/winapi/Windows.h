// The Windows API subset the programs call, on Linux: basic types, thread timers and
// synthesized keystrokes.
//
// Timers belong to the Qt event loop of the thread that creates them: their callbacks run only
// when that loop runs (a thread busy elsewhere delays them, as a Windows thread that does not
// pump its queue does).
//
// Error codes are Windows' numbers and texts; each thread keeps its own last error. Text is
// UTF-16 (WCHAR) at this interface, as on Windows; Utf16 and Utf8 convert.
//
// Keystrokes have two backends. On X11 a virtual key is the X key code of the current keyboard
// layout and key events go through XTest into the display's input stream, so they reach
// whatever window has the keyboard focus. Elsewhere (offscreen, Wayland, tests) a virtual key is
// a key of the US layout with the Windows key numbers, and key events go to the application's
// focused widget as Qt key events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
using HANDLE = void*;
using LPVOID = void*;

struct HWND__;
using HWND = HWND__*;

// Callback of a timer: window (none for thread timers), WM_TIMER, the timer's identifier and the
// time in milliseconds since the system started.
using TIMERPROC = void (*)(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

// Error codes, as GetLastError reports them.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The calling thread's last error code.
DWORD GetLastError();
void SetLastError(DWORD code);

// The calling thread's identifier: its Linux thread id, the same number TThread::ThreadID gives.
DWORD GetCurrentThreadId();

// The system's message text for an error code as Windows words it, in English, with its
// trailing full stop and CR LF ("The specified service does not exist as an installed
// service.\r\n" for 1060). A code without a text of its own gets a text naming the code.
std::string SystemErrorText(DWORD code);

// UTF-8 and UTF-16 conversions; a malformed sequence becomes U+FFFD.
std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

// Windows of this process (see Messages.h).
// The caption of a window: WM_GETTEXT goes to the window's procedure (which may raise); a
// procedure that leaves its result 0 gets the default answer, the caption the window keeps.
// Copies at most capacity - 1 characters and a terminating zero; returns the characters copied.
// 0 with ERROR_INVALID_WINDOW_HANDLE for an unknown window.
int GetWindowTextW(HWND window, WCHAR* buffer, int capacity);
// Sets the caption the window keeps. FALSE with ERROR_INVALID_WINDOW_HANDLE for an unknown
// window.
BOOL SetWindowTextW(HWND window, const WCHAR* text);
// The class name of a window, copied as GetWindowTextW copies; 0 with
// ERROR_INVALID_WINDOW_HANDLE for an unknown window.
int GetClassNameW(HWND window, WCHAR* buffer, int capacity);
// Shows or hides the pop-up windows a window owns. None exist here: TRUE.
BOOL ShowOwnedPopups(HWND window, BOOL show);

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
// needs (high byte: 1 Shift, 2 Ctrl, 4 Alt; AltGr is Ctrl with Alt); -1 when the layout cannot
// type ch. Every shift level of the layout is searched, the lowest first.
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
