#include "Windows.h"

#include <QGuiApplication>
#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "WinKeyboard.h"

namespace {

// Windows raises shorter periods to this minimum as well.
constexpr UINT USER_TIMER_MINIMUM = 10;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Identifiers are unique across threads, so a thread can never kill another thread's timer by
// guessing its number.
std::atomic<UINT_PTR> gNextTimerId{1};

// The window-less timers of one thread. Lives on that thread and is touched only by it (it is
// thread_local), so it needs no lock; Qt delivers its timer events on the same thread.
class TThreadTimers : public QObject {
 public:
  UINT_PTR Set(UINT_PTR requestedId, UINT elapse, TIMERPROC proc) {
    const int period = static_cast<int>(std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    const int qtId = startTimer(period, Qt::PreciseTimer);
    if (qtId == 0)
      return 0;  // no event dispatcher on this thread
    UINT_PTR id = requestedId;
    if (auto existing = FTimers.find(id); id != 0 && existing != FTimers.end()) {
      Forget(existing);
    } else {
      id = gNextTimerId.fetch_add(1);
    }
    FTimers[id] = {qtId, proc};
    FIdsByQtId[qtId] = id;
    return id;
  }

  bool Kill(UINT_PTR id) {
    auto timer = FTimers.find(id);
    if (timer == FTimers.end())
      return false;
    Forget(timer);
    return true;
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    auto owner = FIdsByQtId.find(event->timerId());
    if (owner == FIdsByQtId.end())
      return;
    const UINT_PTR id = owner->second;
    // The callback may kill or replace this very timer; nothing here touches the maps after it.
    const TIMERPROC proc = FTimers.at(id).proc;
    proc(nullptr, WM_TIMER, id, GetTickCount());
  }

 private:
  struct TEntry {
    int qtId;
    TIMERPROC proc;
  };

  void Forget(std::map<UINT_PTR, TEntry>::iterator timer) {
    killTimer(timer->second.qtId);
    FIdsByQtId.erase(timer->second.qtId);
    FTimers.erase(timer);
  }

  std::map<UINT_PTR, TEntry> FTimers;
  std::map<int, UINT_PTR> FIdsByQtId;
};

TThreadTimers& CurrentThreadTimers() {
  thread_local auto timers = std::make_unique<TThreadTimers>();
  return *timers;
}

// The keystroke backend: chosen once, changed only by SetKeystrokeBackend. Guarded by
// gKeyboardLock; the backends themselves are used from the application's event-loop thread.
std::mutex gKeyboardLock;
TKeystrokeBackend gRequestedBackend = TKeystrokeBackend::kbAutomatic;
TKeystrokeBackend gActiveBackend = TKeystrokeBackend::kbAutomatic;
std::unique_ptr<winapi_detail::TKeyboard> gKeyboard;

bool RunsOnX11() {
  return QGuiApplication::instance() != nullptr &&
         QGuiApplication::platformName() == QLatin1String("xcb");
}

winapi_detail::TKeyboard& Keyboard() {
  std::lock_guard lock(gKeyboardLock);
  if (!gKeyboard) {
    const bool wantX11 = gRequestedBackend == TKeystrokeBackend::kbX11 ||
                         (gRequestedBackend == TKeystrokeBackend::kbAutomatic && RunsOnX11());
    if (wantX11)
      gKeyboard = winapi_detail::CreateX11Keyboard();
    if (gKeyboard) {
      gActiveBackend = TKeystrokeBackend::kbX11;
    } else {
      gKeyboard = winapi_detail::CreateWidgetKeyboard();
      gActiveBackend = TKeystrokeBackend::kbWidget;
    }
  }
  return *gKeyboard;
}

}  // namespace

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  if (hWnd != nullptr || lpTimerFunc == nullptr)
    return 0;
  return CurrentThreadTimers().Set(nIDEvent, uElapse, lpTimerFunc);
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  if (hWnd != nullptr)
    return 0;
  return CurrentThreadTimers().Kill(uIDEvent) ? 1 : 0;
}

DWORD GetTickCount() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

SHORT VkKeyScanW(WCHAR ch) {
  return Keyboard().ScanChar(ch);
}

void keybd_event(BYTE bVk, BYTE /*bScan*/, DWORD dwFlags, ULONG_PTR /*dwExtraInfo*/) {
  Keyboard().KeyEvent(bVk, (dwFlags & KEYEVENTF_KEYUP) != 0);
}

void SetKeystrokeBackend(TKeystrokeBackend backend) {
  std::lock_guard lock(gKeyboardLock);
  gRequestedBackend = backend;
  gKeyboard.reset();
  gActiveBackend = TKeystrokeBackend::kbAutomatic;
}

TKeystrokeBackend ActiveKeystrokeBackend() {
  Keyboard();
  std::lock_guard lock(gKeyboardLock);
  return gActiveBackend;
}
