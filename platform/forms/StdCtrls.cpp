/*
 * Wraps Qt widgets as the push button and label controls. Each constructor gets its widget through
 * NewWidget, which creates the Qt application first if needed. Every accessor reads or writes that
 * widget and falls back to an empty string or false when the control has no widget. A button press
 * reaches OnClick through the widget's clicked signal.
 */
#include "StdCtrls.h"

#include <QLabel>
#include <QPushButton>

#include "Forms.h"
#include "FormsQt.h"

using forms_detail::FromQString;
using forms_detail::ToQString;

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner, forms_detail::NewWidget<QPushButton>()) {
  Widget()->setFocusPolicy(Qt::StrongFocus);
  // The widget is the connection's context object, so the connection ends when the widget is
  // destroyed. A press by mouse or key and a call to Click all arrive here as clicked.
  QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, Widget(), [this] {
    if (OnClick)
      RunEventHandler(this, [this] { OnClick(this); });
  });
}

std::string TButton::Caption() const {
  return Widget() != nullptr ? FromQString(static_cast<QPushButton*>(Widget())->text())
                             : std::string();
}

void TButton::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    static_cast<QPushButton*>(Widget())->setText(ToQString(caption));
}

// QAbstractButton::click emits clicked like a real press, so OnClick runs through the same lambda;
// Qt ignores click on a disabled button.
void TButton::Click() {
  if (Widget() != nullptr)
    static_cast<QPushButton*>(Widget())->click();
}

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner, forms_detail::NewWidget<QLabel>()) {}

std::string TLabel::Caption() const {
  return Widget() != nullptr ? FromQString(static_cast<QLabel*>(Widget())->text()) : std::string();
}

void TLabel::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    static_cast<QLabel*>(Widget())->setText(ToQString(caption));
}

bool TLabel::WordWrap() const {
  return Widget() != nullptr && static_cast<QLabel*>(Widget())->wordWrap();
}

void TLabel::SetWordWrap(bool wordWrap) {
  if (Widget() != nullptr)
    static_cast<QLabel*>(Widget())->setWordWrap(wordWrap);
}
