#include "Messages.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr std::u16string_view kUtilWindowClass = u"TPUtilWindow";

struct Window {
  TWndMethod Method;
  TThreadPoster Poster;  // empty: the window belongs to its owner's message queue
  std::thread::id Owner;
  DWORD OwnerThreadId;
  std::u16string Caption;  // guarded by the registry's lock
  std::u16string ClassName;
};

// The windows of the process. Any thread may post or send; the registry's lock guards the map
// and the windows' captions only, never a call into a window procedure.
class WindowRegistry {
 public:
  HWND Add(TWndMethod method, TThreadPoster poster) {
    std::lock_guard lock(FMutex);
    const auto id = ++FLastId;
    FWindows[id] = std::make_shared<Window>(
        Window{std::move(method), std::move(poster), std::this_thread::get_id(),
               GetCurrentThreadId(), std::u16string(), std::u16string(kUtilWindowClass)});
    return reinterpret_cast<HWND>(id);
  }
  void Remove(HWND window) {
    std::lock_guard lock(FMutex);
    FWindows.erase(reinterpret_cast<std::uintptr_t>(window));
  }
  std::shared_ptr<Window> Find(HWND window) {
    std::lock_guard lock(FMutex);
    const auto found = FWindows.find(reinterpret_cast<std::uintptr_t>(window));
    return found == FWindows.end() ? nullptr : found->second;
  }
  std::u16string Caption(const Window& window) {
    std::lock_guard lock(FMutex);
    return window.Caption;
  }
  void SetCaption(Window& window, std::u16string caption) {
    std::lock_guard lock(FMutex);
    window.Caption = std::move(caption);
  }

 private:
  std::mutex FMutex;
  std::uintptr_t FLastId = 0;
  std::map<std::uintptr_t, std::shared_ptr<Window>> FWindows;
};

// Never destroyed: windows of static objects may go away after every other static is gone.
WindowRegistry& Registry() {
  static auto* registry = new WindowRegistry;
  return *registry;
}

// Runs the procedure unless the window went away meanwhile.
LRESULT Deliver(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target)
    return 0;
  TMessage message{msg, wParam, lParam, 0};
  target->Method(message);
  return message.Result;
}

// A message sent from another thread to a window of a queue's thread: runs on that thread
// inside GetMessageW/PeekMessageW. Abandon answers the sender when the thread ends first.
struct TSentCall {
  std::function<void()> Run;
  std::function<void()> Abandon;
};

// The message queue of one thread. Any thread posts and sends; only the owner thread takes.
// FLock guards FPosted, FSent and FClosed; FArrived is signalled on every post and send.
class TThreadQueue {
 public:
  bool Post(const MSG& message) {
    {
      std::lock_guard lock(FLock);
      if (FClosed)
        return false;
      FPosted.push_back(message);
      ++FPostCount;
    }
    FArrived.notify_one();
    return true;
  }

  bool Send(TSentCall call) {
    {
      std::lock_guard lock(FLock);
      if (FClosed)
        return false;
      FSent.push_back(std::move(call));
    }
    FArrived.notify_one();
    return true;
  }

  // Takes (or with remove false, copies) the first message that passes the filter; runs the
  // sent messages that arrive meanwhile. Without wait it returns false when none is there.
  bool Take(MSG& out, HWND hwnd, UINT min, UINT max, bool remove, bool wait) {
    std::unique_lock lock(FLock);
    for (;;) {
      while (!FSent.empty()) {
        TSentCall call = std::move(FSent.front());
        FSent.pop_front();
        lock.unlock();
        call.Run();
        lock.lock();
      }
      const auto found = std::find_if(FPosted.begin(), FPosted.end(), [&](const MSG& message) {
        return Passes(message, hwnd, min, max);
      });
      if (found != FPosted.end()) {
        out = *found;
        if (remove)
          FPosted.erase(found);
        return true;
      }
      if (!wait)
        return false;
      const std::uint64_t seen = FPostCount;
      FArrived.wait(lock, [&] { return !FSent.empty() || FPostCount != seen; });
    }
  }

  // The owner thread ends: later posts fail, and senders still waiting get their answer.
  void Close() {
    std::deque<TSentCall> abandoned;
    {
      std::lock_guard lock(FLock);
      FClosed = true;
      abandoned.swap(FSent);
      FPosted.clear();
    }
    for (TSentCall& call : abandoned)
      call.Abandon();
  }

 private:
  static bool Passes(const MSG& message, HWND hwnd, UINT min, UINT max) {
    if (hwnd != nullptr && message.hwnd != hwnd)
      return false;
    if (message.message == WM_QUIT || (min == 0 && max == 0))
      return true;
    return message.message >= min && message.message <= max;
  }

  std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<MSG> FPosted;
  std::deque<TSentCall> FSent;
  bool FClosed = false;
  std::uint64_t FPostCount = 0;  // a waiter looks again only after a new post
};

// The queues of all threads by thread identifier. Never destroyed, like the window registry.
class QueueRegistry {
 public:
  std::shared_ptr<TThreadQueue> Find(DWORD threadId) {
    std::lock_guard lock(FMutex);
    const auto found = FQueues.find(threadId);
    return found == FQueues.end() ? nullptr : found->second;
  }
  void Add(DWORD threadId, std::shared_ptr<TThreadQueue> queue) {
    std::lock_guard lock(FMutex);
    FQueues[threadId] = std::move(queue);
  }
  void Remove(DWORD threadId) {
    std::lock_guard lock(FMutex);
    FQueues.erase(threadId);
  }

 private:
  std::mutex FMutex;
  std::map<DWORD, std::shared_ptr<TThreadQueue>> FQueues;
};

QueueRegistry& Queues() {
  static auto* queues = new QueueRegistry;
  return *queues;
}

// The calling thread's own queue; created at the first use, closed and unregistered when the
// thread ends.
class TOwnQueue {
 public:
  ~TOwnQueue() {
    if (!FQueue)
      return;
    Queues().Remove(FThreadId);
    FQueue->Close();
  }
  TThreadQueue& Get() {
    if (!FQueue) {
      FQueue = std::make_shared<TThreadQueue>();
      FThreadId = GetCurrentThreadId();
      Queues().Add(FThreadId, FQueue);
    }
    return *FQueue;
  }

 private:
  std::shared_ptr<TThreadQueue> FQueue;
  DWORD FThreadId = 0;
};

TThreadQueue& OwnQueue() {
  thread_local TOwnQueue queue;
  return queue.Get();
}

// Sends to a window of another thread's message queue and waits for the answer.
LRESULT SendToQueueWindow(const Window& target, HWND window, UINT msg, WPARAM wParam,
                          LPARAM lParam) {
  const std::shared_ptr<TThreadQueue> queue = Queues().Find(target.OwnerThreadId);
  if (!queue)
    return 0;
  auto answer = std::make_shared<std::promise<LRESULT>>();
  std::future<LRESULT> result = answer->get_future();
  TSentCall call{[window, msg, wParam, lParam, answer] {
                   try {
                     answer->set_value(Deliver(window, msg, wParam, lParam));
                   } catch (...) {
                     answer->set_exception(std::current_exception());
                   }
                 },
                 [answer] { answer->set_value(0); }};
  if (!queue->Send(std::move(call)))
    return 0;
  return result.get();
}

// Copies text into a caller's buffer as Windows does: at most capacity - 1 characters and a
// terminating zero; answers the characters copied.
int CopyText(std::u16string_view text, WCHAR* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0)
    return 0;
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
  std::copy_n(text.begin(), count, buffer);
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

}  // namespace

HWND AllocateHWnd(TWndMethod method, TThreadPoster poster) {
  if (!poster)
    OwnQueue();
  return Registry().Add(std::move(method), std::move(poster));
}

void DeallocateHWnd(HWND window) {
  Registry().Remove(window);
}

BOOL IsWindow(HWND window) {
  return Registry().Find(window) ? 1 : 0;
}

BOOL PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!target->Poster) {
    const std::shared_ptr<TThreadQueue> queue = Queues().Find(target->OwnerThreadId);
    if (!queue || !queue->Post(MSG{window, msg, wParam, lParam, GetTickCount()})) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    return 1;
  }
  target->Poster([window, msg, wParam, lParam] { Deliver(window, msg, wParam, lParam); });
  return 1;
}

LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target)
    return 0;
  if (target->Owner == std::this_thread::get_id())
    return Deliver(window, msg, wParam, lParam);
  if (!target->Poster)
    return SendToQueueWindow(*target, window, msg, wParam, lParam);
  auto answer = std::make_shared<std::promise<LRESULT>>();
  std::future<LRESULT> result = answer->get_future();
  target->Poster([window, msg, wParam, lParam, answer] {
    try {
      answer->set_value(Deliver(window, msg, wParam, lParam));
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<TThreadQueue> queue = Queues().Find(threadId);
  if (!queue || !queue->Post(MSG{nullptr, msg, wParam, lParam, GetTickCount()})) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  return 1;
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT min, UINT max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  OwnQueue().Take(*msg, hwnd, min, max, true, true);
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT min, UINT max, UINT removeMsg) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool remove = (removeMsg & PM_REMOVE) != 0;
  return OwnQueue().Take(*msg, hwnd, min, max, remove, false) ? 1 : 0;
}

BOOL TranslateMessage(const MSG* /*msg*/) {
  return 0;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr)
    return 0;
  return Deliver(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

int GetWindowTextW(HWND window, WCHAR* buffer, int capacity) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (buffer == nullptr || capacity <= 0)
    return 0;
  buffer[0] = u'\0';
  const LRESULT copied = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                      reinterpret_cast<LPARAM>(buffer));
  if (copied > 0)
    return static_cast<int>(std::min<LRESULT>(copied, capacity - 1));
  return CopyText(Registry().Caption(*target), buffer, capacity);
}

BOOL SetWindowTextW(HWND window, const WCHAR* text) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Registry().SetCaption(*target, text == nullptr ? std::u16string() : std::u16string(text));
  return 1;
}

int GetClassNameW(HWND window, WCHAR* buffer, int capacity) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CopyText(target->ClassName, buffer, capacity);
}

BOOL ShowOwnedPopups(HWND /*window*/, BOOL /*show*/) {
  return 1;
}
