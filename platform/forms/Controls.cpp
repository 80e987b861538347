/*
 * Ties each control to a Qt widget in both directions: a dynamic property on the widget points
 * back to the control, and an event filter sends the widget's events to the control's virtual
 * WidgetEvent. A TWinControl keeps two lists of its children, all of them in insertion order and
 * the windowed ones in tab order. When its widget is resized, it moves or stretches each child
 * from the geometry recorded when that child was last placed. Top-level windows report and take
 * their outer bounds, frame included, while Qt works with the client area.
 */
#include "Controls.h"

#include <QEvent>
#include <QFont>
#include <QResizeEvent>
#include <QVariant>
#include <QWidget>
#include <algorithm>

#include "FormsQt.h"

namespace forms_detail {

namespace {
constexpr const char* kControlProperty = "tarnwellControl";
}

// A widget that was never linked, or was unlinked, has no such property; the empty QVariant then
// yields a null pointer, so the result is null.
TControl* ControlOf(const QWidget* widget) {
  if (widget == nullptr)
    return nullptr;
  return static_cast<TControl*>(widget->property(kControlProperty).value<void*>());
}

void LinkControl(QWidget* widget, TControl* control) {
  widget->setProperty(kControlProperty, QVariant::fromValue(static_cast<void*>(control)));
}

// Forwards only the events of the control's own widget; returning false lets the widget go on to
// handle the event.
bool WidgetEventFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FControl->Widget())
    return FControl->WidgetEvent(event);
  return false;
}

}  // namespace forms_detail

using forms_detail::ToQString;

TControl::TControl(TComponent* AOwner, QWidget* widget)
    : TComponent(AOwner), FWidget(widget), FFilter(new forms_detail::WidgetEventFilter(this)) {
  forms_detail::LinkControl(FWidget, this);
  // The filter is also the context object of the destroyed connection below, so that connection
  // ends when the control releases its filter.
  FWidget->installEventFilter(FFilter.get());
  // A widget dies with its parent widget; the control then simply has none any more.
  QObject::connect(FWidget, &QObject::destroyed, FFilter.get(), [this] { FWidget = nullptr; });
}

// Leaving the parent first keeps no dangling pointer in its lists; clearing the link before the
// delete makes ControlOf return null for the dying widget.
TControl::~TControl() {
  if (FParent != nullptr)
    FParent->RemoveControl(this);
  FParent = nullptr;
  if (FWidget != nullptr) {
    forms_detail::LinkControl(FWidget, nullptr);
    delete FWidget;
  }
}

void TControl::SetName(std::string name) {
  TComponent::SetName(std::move(name));
  if (FWidget != nullptr)
    FWidget->setObjectName(ToQString(Name()));
}

// The early return keeps the control from being added twice to the same parent's lists. The anchor
// origin is taken last, against the new parent's client size.
void TControl::SetParent(TWinControl* parent) {
  if (parent == FParent)
    return;
  if (FParent != nullptr)
    FParent->RemoveControl(this);
  FParent = parent;
  if (FWidget != nullptr) {
    FWidget->setParent(parent != nullptr ? parent->Widget() : nullptr);
    // Qt hides a widget that changes parents; the control keeps its own Visible. A control
    // without a parent is not shown.
    if (parent != nullptr)
      FWidget->setVisible(FVisible);
  }
  if (parent != nullptr)
    parent->InsertControl(this);
  TakeAnchorOrigin();
}

// A window's bounds are its outer ones, frame included; Qt's geometry is its client area.
int TControl::Left() const {
  return FWidget != nullptr ? FWidget->x() : 0;
}
int TControl::Top() const {
  return FWidget != nullptr ? FWidget->y() : 0;
}
int TControl::Width() const {
  if (FWidget == nullptr)
    return 0;
  return FTopLevel ? FWidget->frameGeometry().width() : FWidget->width();
}
int TControl::Height() const {
  if (FWidget == nullptr)
    return 0;
  return FTopLevel ? FWidget->frameGeometry().height() : FWidget->height();
}
// Each setter passes the other three current values through SetBounds, so for a window a single
// edge also goes through the frame arithmetic.
void TControl::SetLeft(int left) {
  SetBounds(left, Top(), Width(), Height());
}
void TControl::SetTop(int top) {
  SetBounds(Left(), top, Width(), Height());
}
void TControl::SetWidth(int width) {
  SetBounds(Left(), Top(), width, Height());
}
void TControl::SetHeight(int height) {
  SetBounds(Left(), Top(), Width(), height);
}

// Negative sizes become 0. An explicit placement resets the anchor origin, so later parent resizes
// are measured from here.
void TControl::SetBounds(int left, int top, int width, int height) {
  if (FWidget == nullptr)
    return;
  if (FTopLevel) {
    SetWindowBounds(left, top, width, height);
    return;
  }
  FWidget->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
  TakeAnchorOrigin();
}

// Example: frame 810x630 around a client of 800x600 gives a frame of 10x30, so bounds of 1024x768
// resize the client to 1014x738. winId creates the native window so that the frame can be known.
void TControl::SetWindowBounds(int left, int top, int width, int height) {
  // The frame's size is known once the window exists on the display (and, under a window
  // manager, once it has been framed); until then the client area takes the whole size.
  FWidget->winId();
  const QRect frame = FWidget->frameGeometry();
  const int frameWidth = frame.width() - FWidget->width();
  const int frameHeight = frame.height() - FWidget->height();
  FWidget->move(left, top);
  FWidget->resize(std::max(width - frameWidth, 0), std::max(height - frameHeight, 0));
}

int TControl::ClientWidth() const {
  return FWidget != nullptr ? FWidget->width() : 0;
}
int TControl::ClientHeight() const {
  return FWidget != nullptr ? FWidget->height() : 0;
}
// Only a window's client area differs from its bounds; for any other control this is SetWidth,
// which also resets the anchor origin.
void TControl::SetClientWidth(int width) {
  if (FTopLevel && FWidget != nullptr)
    FWidget->resize(std::max(width, 0), FWidget->height());
  else
    SetWidth(width);
}
void TControl::SetClientHeight(int height) {
  if (FTopLevel && FWidget != nullptr)
    FWidget->resize(FWidget->width(), std::max(height, 0));
  else
    SetHeight(height);
}

bool TControl::Visible() const {
  if (FWidget == nullptr)
    return false;
  // A window can also be hidden by its user (the close box).
  return FWidget->isWindow() && FParent == nullptr ? FWidget->isVisible() : FVisible;
}

// The setting is always stored, but a parentless control that is not a window keeps its widget
// hidden; SetParent applies the stored value later.
void TControl::SetVisible(bool visible) {
  FVisible = visible;
  if (FWidget != nullptr && (FParent != nullptr || FTopLevel))
    FWidget->setVisible(visible);
}

void TControl::SetEnabled(bool enabled) {
  FEnabled = enabled;
  if (FWidget != nullptr)
    FWidget->setEnabled(enabled);
}

void TControl::SetAnchors(TAnchors anchors) {
  FAnchors = anchors;
  TakeAnchorOrigin();
}

// Example: Height -16 gives 16 pixels; a positive cell height is scaled by 3/4, so 16 gives 12
// pixels and 1 gives 0, raised to 1. A height of 0 leaves Qt's size.
void TControl::SetFont(const TFont& font) {
  FFont = font;
  if (FWidget == nullptr)
    return;
  QFont qfont(ToQString(font.Name));
  qfont.setStyleHint(QFont::SansSerif);
  qfont.setBold(font.Bold);
  if (font.Height < 0)
    qfont.setPixelSize(-font.Height);
  else if (font.Height > 0)
    qfont.setPixelSize(font.Height * 3 / 4 > 0 ? font.Height * 3 / 4 : 1);
  FWidget->setFont(qfont);
}

bool TControl::WidgetEvent(QEvent*) {
  return false;
}

// Without a parent the recorded parent size is 0.
void TControl::TakeAnchorOrigin() {
  FAnchorOrigin.Left = Left();
  FAnchorOrigin.Top = Top();
  FAnchorOrigin.Width = Width();
  FAnchorOrigin.Height = Height();
  FAnchorOrigin.ParentWidth = FParent != nullptr ? FParent->ClientWidth() : 0;
  FAnchorOrigin.ParentHeight = FParent != nullptr ? FParent->ClientHeight() : 0;
}

// Keeps the distance to every anchored edge: anchored on both sides of an axis the control
// stretches, anchored on the far side only it moves, otherwise it stays.
void TControl::ApplyAnchors(int parentWidth, int parentHeight) {
  if (FWidget == nullptr)
    return;
  const AnchorOrigin& o = FAnchorOrigin;
  // Example: origin left 10, width 100, parent 300 wide; the parent grows to 400, so dx is 100.
  // Anchored on both sides the width becomes 200; anchored on the right only, left becomes 110.
  const int dx = parentWidth - o.ParentWidth;
  const int dy = parentHeight - o.ParentHeight;
  int left = o.Left, top = o.Top, width = o.Width, height = o.Height;
  if (FAnchors.Contains(akRight)) {
    if (FAnchors.Contains(akLeft))
      width = std::max(o.Width + dx, 0);
    else
      left = o.Left + dx;
  }
  if (FAnchors.Contains(akBottom)) {
    if (FAnchors.Contains(akTop))
      height = std::max(o.Height + dy, 0);
    else
      top = o.Top + dy;
  }
  // This sets the geometry directly, not through SetBounds, so the origin survives and repeated
  // resizes do not accumulate error.
  FWidget->setGeometry(left, top, width, height);
}

TWinControl::TWinControl(TComponent* AOwner, QWidget* widget) : TControl(AOwner, widget) {}

TWinControl::~TWinControl() {
  // Owned components go first, then the children owned elsewhere: a control does not outlive
  // its parent. Each leaves its owner and this control on the way.
  Destroying();
  DestroyComponents();
  // Each delete runs ~TControl, which removes the child from FControls, so the list shrinks until
  // the loop ends.
  while (!FControls.empty())
    delete FControls.back();
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount())
    throw Exception(Format("List index out of bounds (%d)", index));
  return FControls[static_cast<std::size_t>(index)];
}

// Only windowed children join the tab list, at its end; the whole Qt focus chain is then rebuilt.
void TWinControl::InsertControl(TControl* control) {
  FControls.push_back(control);
  if (auto* windowed = dynamic_cast<TWinControl*>(control)) {
    FTabList.push_back(windowed);
    ChainTabOrder();
  }
}

void TWinControl::RemoveControl(TControl* control) {
  std::erase(FControls, control);
  std::erase(FTabList, control);
}

int TWinControl::TabOrder() const {
  if (Parent() == nullptr)
    return -1;
  const auto& list = Parent()->FTabList;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

// The position is clamped: with three other children, order 7 puts the control last and -2 puts it
// first.
void TWinControl::SetTabOrder(int order) {
  if (Parent() == nullptr)
    return;
  auto& list = Parent()->FTabList;
  std::erase(list, this);
  const auto position = std::clamp(order, 0, static_cast<int>(list.size()));
  list.insert(list.begin() + position, this);
  Parent()->ChainTabOrder();
}

// Linking neighbours pairwise in sequence makes Qt's Tab chain follow FTabList; a pair with a
// destroyed widget is skipped.
void TWinControl::ChainTabOrder() {
  for (std::size_t i = 1; i < FTabList.size(); ++i) {
    QWidget* before = FTabList[i - 1]->Widget();
    QWidget* after = FTabList[i]->Widget();
    if (before != nullptr && after != nullptr)
      QWidget::setTabOrder(before, after);
  }
}

bool TWinControl::TabStop() const {
  return Widget() != nullptr && (Widget()->focusPolicy() & Qt::TabFocus) != 0;
}

// Turning TabStop off leaves a NoFocus widget unfocusable instead of making it clickable.
void TWinControl::SetTabStop(bool tabStop) {
  if (Widget() == nullptr)
    return;
  const Qt::FocusPolicy policy = Widget()->focusPolicy();
  if (tabStop)
    Widget()->setFocusPolicy(Qt::StrongFocus);
  else if (policy != Qt::NoFocus)
    Widget()->setFocusPolicy(Qt::ClickFocus);
}

bool TWinControl::Focused() const {
  return Widget() != nullptr && Widget()->hasFocus();
}

void TWinControl::SetFocus() {
  if (Widget() != nullptr)
    Widget()->setFocus(Qt::OtherFocusReason);
}

// The new client size re-anchors every child; the event is still passed on to the widget.
bool TWinControl::WidgetEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) {
    const QSize size = static_cast<QResizeEvent*>(event)->size();
    for (TControl* control : FControls)
      control->ApplyAnchors(size.width(), size.height());
  }
  return TControl::WidgetEvent(event);
}
