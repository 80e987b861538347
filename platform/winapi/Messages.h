// Window messages: the message numbers the system uses, and the windows of this process with
// message delivery to them from any thread.
#pragma once

#include <functional>

#include "Windows.h"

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

// Creates a window of this process. Messages sent on the owning thread run method at once;
// messages posted from any thread reach it through poster. Handles are never reused.
HWND AllocateHWnd(TWndMethod method, TThreadPoster poster);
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
