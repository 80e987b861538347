#include "Messages.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Window {
  TWndMethod Method;
  TThreadPoster Poster;
  std::thread::id Owner;
};

// The windows of the process. Any thread may post or send; the registry's lock guards the map
// only, never a call into a window procedure.
class WindowRegistry {
 public:
  HWND Add(TWndMethod method, TThreadPoster poster) {
    std::lock_guard lock(FMutex);
    const auto id = ++FLastId;
    FWindows[id] = std::make_shared<Window>(
        Window{std::move(method), std::move(poster), std::this_thread::get_id()});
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

}  // namespace

HWND AllocateHWnd(TWndMethod method, TThreadPoster poster) {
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
  if (!target)
    return 0;
  target->Poster([window, msg, wParam, lParam] { Deliver(window, msg, wParam, lParam); });
  return 1;
}

LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<Window> target = Registry().Find(window);
  if (!target)
    return 0;
  if (target->Owner == std::this_thread::get_id())
    return Deliver(window, msg, wParam, lParam);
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
