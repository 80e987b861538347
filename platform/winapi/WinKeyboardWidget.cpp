// Keystrokes as Qt key events to the application's focused widget, with the US keyboard layout
// and the Windows virtual key numbers. Used where there is no X display to inject into.
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "WinKeyboard.h"

namespace winapi_detail {
namespace {

constexpr SHORT kShift = 0x100;
constexpr SHORT kCtrl = 0x200;

// One key of the layout: what it types alone and with Shift.
struct TKeyDef {
  BYTE vk;
  char16_t plain;
  char16_t shifted;
  Qt::Key qtKey;
};

// The keys other than letters and digits.
constexpr std::array<TKeyDef, 16> kOtherKeys{{
    {VK_BACK, u'\b', u'\b', Qt::Key_Backspace},
    {VK_TAB, u'\t', u'\t', Qt::Key_Tab},
    {VK_RETURN, u'\r', u'\r', Qt::Key_Return},
    {VK_ESCAPE, 0x1B, 0x1B, Qt::Key_Escape},
    {VK_SPACE, u' ', u' ', Qt::Key_Space},
    {0xBA, u';', u':', Qt::Key_Semicolon},
    {0xBB, u'=', u'+', Qt::Key_Equal},
    {0xBC, u',', u'<', Qt::Key_Comma},
    {0xBD, u'-', u'_', Qt::Key_Minus},
    {0xBE, u'.', u'>', Qt::Key_Period},
    {0xBF, u'/', u'?', Qt::Key_Slash},
    {0xC0, u'`', u'~', Qt::Key_QuoteLeft},
    {0xDB, u'[', u'{', Qt::Key_BracketLeft},
    {0xDC, u'\\', u'|', Qt::Key_Backslash},
    {0xDD, u']', u'}', Qt::Key_BracketRight},
    {0xDE, u'\'', u'"', Qt::Key_Apostrophe},
}};

constexpr char16_t kShiftedDigits[] = u")!@#$%^&*(";

std::optional<TKeyDef> KeyOf(BYTE vk) {
  if (vk >= 'A' && vk <= 'Z') {
    const char16_t letter = static_cast<char16_t>(u'a' + (vk - 'A'));
    return TKeyDef{vk, letter, static_cast<char16_t>(letter - 0x20),
                   static_cast<Qt::Key>(Qt::Key_A + (vk - 'A'))};
  }
  if (vk >= '0' && vk <= '9') {
    return TKeyDef{vk, static_cast<char16_t>(vk), kShiftedDigits[vk - '0'],
                   static_cast<Qt::Key>(Qt::Key_0 + (vk - '0'))};
  }
  for (const TKeyDef& key : kOtherKeys) {
    if (key.vk == vk)
      return key;
  }
  return std::nullopt;
}

class TWidgetKeyboard final : public TKeyboard {
 public:
  SHORT ScanChar(WCHAR ch) override {
    if (ch >= u'a' && ch <= u'z')
      return static_cast<SHORT>('A' + (ch - u'a'));
    if (ch >= u'A' && ch <= u'Z')
      return static_cast<SHORT>(kShift | ('A' + (ch - u'A')));
    if (ch >= u'0' && ch <= u'9')
      return static_cast<SHORT>(ch);
    for (int digit = 0; digit < 10; ++digit) {
      if (kShiftedDigits[digit] == ch)
        return static_cast<SHORT>(kShift | ('0' + digit));
    }
    for (const TKeyDef& key : kOtherKeys) {
      if (key.plain == ch)
        return key.vk;
      if (key.shifted == ch)
        return static_cast<SHORT>(kShift | key.vk);
    }
    // Ctrl+A .. Ctrl+Z type the codes 1 to 26 (those with keys of their own were found above).
    if (ch >= 1 && ch <= 26)
      return static_cast<SHORT>(kCtrl | ('A' + (ch - 1)));
    return -1;
  }

  void KeyEvent(BYTE vk, bool keyUp) override {
    const std::optional<TKeyDef> key = KeyOf(vk);
    if (!key)
      return;  // a virtual key that types nothing
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr)
      target = QApplication::activeWindow();
    if (target == nullptr)
      return;
    // Posted, as the system queues input: the key reaches the widget when the loop runs.
    const QString text = QString(QChar(key->plain));
    QCoreApplication::postEvent(target, new QKeyEvent(keyUp ? QEvent::KeyRelease : QEvent::KeyPress,
                                                      key->qtKey, Qt::NoModifier, 0, vk, 0, text));
  }
};

}  // namespace

std::unique_ptr<TKeyboard> CreateWidgetKeyboard() {
  return std::make_unique<TWidgetKeyboard>();
}

}  // namespace winapi_detail
