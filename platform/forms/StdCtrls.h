// Standard controls: push button and label.
#pragma once

#include <string>

#include "Controls.h"

// A push button; OnClick runs on the main thread when the button is pressed (by mouse, Space,
// or Click()). A disabled button does not click.
class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  // Presses the button as a user would.
  void Click();

  TNotifyEvent OnClick;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool WordWrap() const;
  void SetWordWrap(bool wordWrap);
};
