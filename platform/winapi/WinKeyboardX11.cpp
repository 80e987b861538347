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
constexpr SHORT kAlt = 0x400;
constexpr BYTE kNoKey = 0xFF;
// Shift levels searched per key: two with Shift, four with AltGr, eight with the fifth-level
// shift some layouts add.
constexpr int kMaxLevels = 8;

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
  // The current group's key code for ch, searched through every shift level of the layout,
  // the lowest level first: plain keys, then Shift, then AltGr (the third level, which X
  // selects with ISO_Level3_Shift), then Shift with AltGr, then any further level. The high byte
  // tells the state the level needs as VkKeyScanW does: Shift for odd levels, Ctrl with Alt
  // (what AltGr is) from the third level on.
  // The layout is read afresh each time, so a layout set while the program runs counts.
  SHORT FindKey(WCHAR ch) {
    XkbDescPtr map = XkbGetMap(FDisplay, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (map == nullptr)
      return -1;
    XkbStateRec state{};
    XkbGetState(FDisplay, XkbUseCoreKbd, &state);
    SHORT found = -1;
    for (int level = 0; level < kMaxLevels && found == -1; ++level) {
      for (int code = map->min_key_code; code <= map->max_key_code && code < kNoKey; ++code) {
        const KeySym sym = KeysymAt(map, static_cast<KeyCode>(code), state.group, level);
        if (sym != NoSymbol && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == ch) {
          found = static_cast<SHORT>(ShiftStateOfLevel(level) | code);
          break;
        }
      }
    }
    XkbFreeKeyboard(map, 0, True);
    return found;
  }

  // What the key types at the level of the group; a group the key lacks falls back to its
  // first, as the server does.
  static KeySym KeysymAt(XkbDescPtr map, KeyCode code, int group, int level) {
    const int groups = XkbKeyNumGroups(map, code);
    if (groups == 0)
      return NoSymbol;
    const int keyGroup = group < groups ? group : 0;
    if (level >= XkbKeyGroupWidth(map, code, keyGroup))
      return NoSymbol;
    return XkbKeySymEntry(map, code, level, keyGroup);
  }

  static SHORT ShiftStateOfLevel(int level) {
    const SHORT shift = (level & 1) != 0 ? kShift : 0;
    const SHORT altGr = level >= 2 ? static_cast<SHORT>(kCtrl | kAlt) : 0;
    return static_cast<SHORT>(shift | altGr);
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
