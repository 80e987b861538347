// The two keystroke backends behind VkKeyScanW and keybd_event.
#pragma once

#include <memory>

#include "Windows.h"

namespace winapi_detail {

class TKeyboard {
 public:
  virtual ~TKeyboard() = default;
  virtual SHORT ScanChar(WCHAR ch) = 0;
  virtual void KeyEvent(BYTE vk, bool keyUp) = 0;
};

// X display through XTest; nullptr when there is no display or no XTest extension.
std::unique_ptr<TKeyboard> CreateX11Keyboard();
// Qt key events to the focused widget, keys of the US layout.
std::unique_ptr<TKeyboard> CreateWidgetKeyboard();

}  // namespace winapi_detail
