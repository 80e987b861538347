// Window messages: the message numbers the system uses, the windows of this process with
// message delivery to them from any thread, and per-thread message queues.
//
// A window either belongs to a thread pumped by an event loop that supplies a poster (the Qt
// loop of the main thread), or to the message queue of the thread that created it (no poster):
// then posted messages come out of that thread's GetMessageW/PeekMessageW for DispatchMessageW,
// and messages sent from other threads run while the owner waits in GetMessageW or calls
// PeekMessageW, as on Windows.
#pragma once

#include <functional>

#include "Windows.h"

inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_USER = 0x0400;

// One message as a window procedure sees it; Result is the answer to the sender.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// The procedure of a window: runs on the thread that owns the window.
using TWndMethod = std::function<void(TMessage& Message)>;
// Queues a call onto the thread that owns a window; supplied by that thread's message pump and
// callable from any thread.
using TThreadPoster = std::function<void(std::function<void()> call)>;

// Creates a window of this process, owned by the calling thread, with an empty caption and the
// class name "TPUtilWindow". Messages sent on the owning thread run method at once; messages
// posted from any thread reach it through poster, or, without a poster, through the owning
// thread's message queue (created here). Handles are never reused.
HWND AllocateHWnd(TWndMethod method, TThreadPoster poster = {});
// Removes the window; messages still on their way to it are dropped.
void DeallocateHWnd(HWND window);
BOOL IsWindow(HWND window);

// Queues the message for the window's thread and returns at once; 0 when the window does not
// exist. A posted WM_QUIT reaches the window's procedure too: the message pump that owns the
// window treats it as the end of its loop.
BOOL PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the window procedure and returns its result. From another thread the call is queued to
// the window's thread and waited for. 0 when the window does not exist.
LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// One message of a thread's queue.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when it was posted
};

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// Per-thread message queues. A thread has a queue once it called PeekMessageW or GetMessageW (or
// made a window without a poster); the queue goes away with the thread.
//
// Filters of GetMessageW and PeekMessageW: hwnd null takes any message of the thread, a window
// takes only that window's messages; min = max = 0 takes any number, otherwise min..max. WM_QUIT
// is taken whatever the range, as on Windows.

// Queues a message for the thread and returns at once. FALSE with ERROR_INVALID_THREAD_ID when
// the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Waits, blocking, until a message of the calling thread's queue that passes the filter
// arrives, and takes it. FALSE when the message is WM_QUIT, TRUE otherwise.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT min, UINT max);
// Looks at the calling thread's queue without waiting: TRUE and the first message that passes
// the filter (removed with PM_REMOVE, left in place with PM_NOREMOVE), FALSE when none is there.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT min, UINT max, UINT removeMsg);
// No keyboard messages travel through these queues: nothing to translate, FALSE.
BOOL TranslateMessage(const MSG* msg);
// Runs the procedure of the message's window on the calling thread and returns its result;
// exceptions of the procedure reach the caller. 0 for a thread message or a window that is gone.
LRESULT DispatchMessageW(const MSG* msg);
