// Keystrokes on an X display through XTest. A virtual key is the X key code that types the
// character in the keyboard's current layout group.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QThread>
#include <QTimer>

#include "WinKeyboard.h"

// X11 headers define macros (None, Bool, KeyPress...) that clash with Qt; they come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>
#undef KeyPress
#undef KeyRelease

namespace winapi_detail {
namespace {

constexpr SHORT kShift = 0x100;
constexpr SHORT kCtrl = 0x200;
constexpr BYTE kNoKey = 0xFF;

// How long a key release may take to come back from the display before the replay goes on
// without it.
constexpr int kDeliveryWaitMs = 1000;

// Counts the key releases the application receives, by X key code, so that an injected key can
// be waited for. Installed on the application object; runs on the event-loop thread only.
class TReleaseWatcher : public QObject {
 public:
  unsigned Seen(BYTE keyCode) const { return FSeen[keyCode]; }
  // Ends loop once a release of keyCode arrives.
  void Arm(BYTE keyCode, QEventLoop* loop) {
    FArmedKey = keyCode;
    FLoop = loop;
  }
  void Disarm() { FLoop = nullptr; }

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease) {
      const auto* key = static_cast<QKeyEvent*>(event);
      const quint32 code = key->nativeScanCode();
      if (code < 256) {
        ++FSeen[code];
        if (FLoop != nullptr && code == FArmedKey)
          FLoop->quit();
      }
    }
    return false;
  }

 private:
  unsigned FSeen[256] = {};
  BYTE FArmedKey = 0;
  QEventLoop* FLoop = nullptr;
};

class TX11Keyboard final : public TKeyboard {
 public:
  explicit TX11Keyboard(Display* display) : FDisplay(display) {
    XDisplayKeycodes(FDisplay, &FMinKeyCode, &FMaxKeyCode);
  }
  ~TX11Keyboard() override {
    if (FWatcher && QCoreApplication::instance() != nullptr)
      QCoreApplication::instance()->removeEventFilter(FWatcher.get());
    XCloseDisplay(FDisplay);
  }

  SHORT ScanChar(WCHAR ch) override {
    if (const SHORT found = FindKey(ch); found != -1)
      return found;
    // Ctrl+A .. Ctrl+Z type the codes 1 to 26 (Enter, Tab and Backspace were found above).
    if (ch >= 1 && ch <= 26) {
      const SHORT letter = FindKey(static_cast<WCHAR>(u'a' + (ch - 1)));
      if (letter != -1)
        return static_cast<SHORT>(kCtrl | (letter & 0xFF));
    }
    return -1;
  }

  void KeyEvent(BYTE vk, bool keyUp) override {
    if (vk == kNoKey || vk < FMinKeyCode || vk > FMaxKeyCode)
      return;
    const unsigned before = Watcher() ? FWatcher->Seen(vk) : 0;
    XTestFakeKeyEvent(FDisplay, vk, keyUp ? False : True, CurrentTime);
    XSync(FDisplay, False);
    if (keyUp)
      AwaitRelease(vk, before);
  }

 private:
  // The current group's key code for ch: unshifted keys first, then shifted ones.
  SHORT FindKey(WCHAR ch) {
    XkbStateRec state{};
    XkbGetState(FDisplay, XkbUseCoreKbd, &state);
    for (int level = 0; level < 2; ++level) {
      for (int code = FMinKeyCode; code <= FMaxKeyCode && code < kNoKey; ++code) {
        const KeySym sym =
            XkbKeycodeToKeysym(FDisplay, static_cast<KeyCode>(code), state.group, level);
        if (sym != NoSymbol && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == ch)
          return static_cast<SHORT>((level == 1 ? kShift : 0) | code);
      }
    }
    return -1;
  }

  TReleaseWatcher* Watcher() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread())
      return nullptr;
    if (!FWatcher) {
      FWatcher = std::make_unique<TReleaseWatcher>();
      app->installEventFilter(FWatcher.get());
    }
    return FWatcher.get();
  }

  // The display delivers injected keys asynchronously. Waiting here until the application has
  // received the release makes the key reach the focused control in the message handling that
  // follows the injection, as the system's own input queue would, instead of arriving later.
  void AwaitRelease(BYTE vk, unsigned releasesBefore) {
    if (!Watcher() || FWatcher->Seen(vk) != releasesBefore)
      return;
    QEventLoop loop;
    FWatcher->Arm(vk, &loop);
    QTimer::singleShot(kDeliveryWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    FWatcher->Disarm();
  }

  Display* FDisplay;
  int FMinKeyCode = 8;
  int FMaxKeyCode = 255;
  std::unique_ptr<TReleaseWatcher> FWatcher;
};

}  // namespace

std::unique_ptr<TKeyboard> CreateX11Keyboard() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<TX11Keyboard>(display);
}

}  // namespace winapi_detail
