#include "Windows.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "SysUtils.h"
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

namespace {

// The last error of each thread, as Windows keeps it.
thread_local DWORD tLastError = ERROR_SUCCESS;

constexpr char32_t kReplacementCharacter = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes one code point at text[pos] and advances pos; malformed input (a bad lead byte, a
// missing continuation, an overlong form, a surrogate or a value beyond U+10FFFF) yields
// U+FFFD and skips one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  if (pos + static_cast<std::size_t>(length) > text.size()) {
    ++pos;
    return kReplacementCharacter;
  }
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += static_cast<std::size_t>(length);
  return cp;
}

}  // namespace

DWORD GetLastError() {
  return tLastError;
}

void SetLastError(DWORD code) {
  tLastError = code;
}

DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(::gettid());
  return id;
}

std::string SystemErrorText(DWORD code) {
  return SysErrorMessage(code) + ".\r\n";
}

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();)
    AppendUtf16(out, DecodeUtf8(utf8, pos));
  return out;
}

std::string Utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t pos = 0; pos < utf16.size(); ++pos) {
    const char16_t unit = utf16[pos];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && pos + 1 < utf16.size() && utf16[pos + 1] >= 0xDC00 &&
        utf16[pos + 1] <= 0xDFFF) {
      cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{utf16[pos + 1]} - 0xDC00);
      ++pos;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = kReplacementCharacter;  // a lone surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}
