/*
 * Turns a tree of layout groups and items into nested Qt box layouts inside the layout control's
 * widget. Each setter calls Changed, which climbs to the root group and, when that root is
 * attached to a TdxLayoutControl, schedules a queued rebuild. A row of changes costs one rebuild,
 * run when the event loop reaches it or when the widget is shown. Rebuild takes the placed control
 * widgets back out, deletes the old holders and builds new ones: a frame or plain widget per
 * group, and a caption label plus the control's own widget per item. Free notifications clear
 * pointers to controls and looks destroyed elsewhere.
 */
#include "dxLayout.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <algorithm>

#include "FormsQt.h"

using forms_detail::ToQString;

namespace {

// Pixels between items in a group, and the padding inside a bordered group.
constexpr int kItemSpacing = 10;
constexpr int kGroupMargin = 10;

QFont CaptionQFont(const TFont& font) {
  QFont result(ToQString(font.Name));
  result.setStyleHint(QFont::SansSerif);
  result.setBold(font.Bold);
  // A negative height is a pixel size: -16 gives 16 px. A positive height is a cell height: 16
  // gives 12 px, and 1 gives 0, raised to 1. Zero keeps Qt's default size.
  if (font.Height < 0)
    result.setPixelSize(-font.Height);
  else if (font.Height > 0)
    result.setPixelSize(std::max(font.Height * 3 / 4, 1));  // cell height: a quarter is spacing
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TdxCustomLayoutItem::TdxCustomLayoutItem(TComponent* AOwner) : TComponent(AOwner) {}

TdxCustomLayoutItem::~TdxCustomLayoutItem() {
  // The root pointer is cleared only if the control still points at this item, and a rebuild is
  // scheduled so the built widgets drop it.
  if (FRootOf != nullptr && FRootOf->FRoot == this) {
    FRootOf->FRoot = nullptr;
    FRootOf->ScheduleRebuild();
  }
  SetParent(nullptr);
}

void TdxCustomLayoutItem::SetParent(TdxLayoutGroup* parent) {
  if (parent == FParent)
    return;
  // Called before detaching, this reaches the old container; the call after attaching reaches the
  // new one. If both are the same control, FRebuildPending keeps it to one rebuild.
  Changed();  // the layout it leaves
  if (FParent != nullptr) {
    auto& siblings = FParent->FItems;
    // Erase-remove drops every occurrence of this item from the old parent's list.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  FParent = parent;
  if (FParent != nullptr)
    FParent->FItems.push_back(this);
  Changed();  // the layout it joins
}

void TdxCustomLayoutItem::SetAlignHorz(TdxLayoutAlignHorz align) {
  FAlignHorz = align;
  Changed();
}

void TdxCustomLayoutItem::SetAlignVert(TdxLayoutAlignVert align) {
  FAlignVert = align;
  Changed();
}

TdxLayoutControl* TdxCustomLayoutItem::Container() const {
  const TdxCustomLayoutItem* item = this;
  while (item->FParent != nullptr)
    item = item->FParent;
  // Only the top item's FRootOf counts; a tree whose top is not a control's root gives null, and
  // its changes schedule nothing.
  return item->FRootOf;
}

void TdxCustomLayoutItem::Changed() const {
  if (TdxLayoutControl* container = Container())
    container->ScheduleRebuild();
}

// ---------------------------------------------------------------------------------------------

TdxLayoutGroup::~TdxLayoutGroup() {
  Changed();
  // The children are not deleted; their parent pointer is cleared so they do not point at the
  // freed group, and they stay outside any tree.
  for (TdxCustomLayoutItem* item : FItems)
    item->FParent = nullptr;
  FItems.clear();
}

void TdxLayoutGroup::SetLayoutDirection(TdxLayoutDirection direction) {
  FLayoutDirection = direction;
  Changed();
}

void TdxLayoutGroup::SetShowBorder(bool show) {
  FShowBorder = show;
  Changed();
}

TdxCustomLayoutItem* TdxLayoutGroup::Items(int index) const {
  // An index outside 0..Count()-1 throws an Exception that names the index.
  if (index < 0 || index >= Count())
    throw Exception(Format("List index out of bounds (%d)", index));
  return FItems[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------------------------------------

TdxLayoutItem::~TdxLayoutItem() {
  SetControl(nullptr);
}

void TdxLayoutItem::SetCaption(std::string caption) {
  FCaption = std::move(caption);
  Changed();
}

void TdxLayoutItem::SetCaptionLayout(TdxCaptionLayout layout) {
  FCaptionLayout = layout;
  Changed();
}

void TdxLayoutItem::SetControl(TControl* control) {
  if (control == FControl)
    return;
  // The free notification moves to the new control, so Notification clears FControl if that
  // control is destroyed first.
  if (FControl != nullptr)
    FControl->RemoveFreeNotification(this);
  FControl = control;
  if (FControl != nullptr)
    FControl->FreeNotification(this);
  Changed();
}

void TdxLayoutItem::SetControlSize(int width, int height) {
  // Negative sizes clamp to 0, which BuildItem treats as no fixed size.
  FControlWidth = std::max(width, 0);
  FControlHeight = std::max(height, 0);
  Changed();
}

void TdxLayoutItem::SetShowControlBorder(bool show) {
  FShowControlBorder = show;
  Changed();
}

void TdxLayoutItem::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  // The control was destroyed elsewhere: the pointer is dropped and a rebuild stops placing its
  // widget.
  if (removing && AComponent == FControl) {
    FControl = nullptr;
    Changed();
  }
}

// ---------------------------------------------------------------------------------------------

// The widgets of the current build: the root group's holder and the control widgets placed in
// it, which belong to their controls and are taken out again before the holders go.
struct TdxLayoutControl::TBuilt {
  QPointer<QWidget> RootHolder;
  // QPointer turns null when a widget is deleted elsewhere, so ReleaseControls never touches a
  // freed widget.
  std::vector<QPointer<QWidget>> Placed;
};

TdxLayoutControl::TdxLayoutControl(TComponent* AOwner)
    : TWinControl(AOwner, forms_detail::NewWidget<QWidget>()), FBuilt(std::make_unique<TBuilt>()) {
  // The layout has no margins so the root holder fills the control's widget.
  auto* layout = new QVBoxLayout(Widget());
  layout->setContentsMargins(0, 0, 0, 0);
}

TdxLayoutControl::~TdxLayoutControl() {
  // Control widgets must leave the holders first; otherwise deleting the holders would delete them
  // as Qt children.
  ReleaseControls();
  if (FRoot != nullptr)
    FRoot->FRootOf = nullptr;
  if (FLookAndFeel != nullptr)
    FLookAndFeel->RemoveFreeNotification(this);
}

void TdxLayoutControl::SetRoot(TdxLayoutGroup* root) {
  // Detaching the old root stops its changes from reaching this control.
  if (FRoot != nullptr)
    FRoot->FRootOf = nullptr;
  FRoot = root;
  if (FRoot != nullptr)
    FRoot->FRootOf = this;
  ScheduleRebuild();
}

void TdxLayoutControl::SetLayoutLookAndFeel(TdxLayoutCxLookAndFeel* lookAndFeel) {
  if (FLookAndFeel != nullptr)
    FLookAndFeel->RemoveFreeNotification(this);
  FLookAndFeel = lookAndFeel;
  if (FLookAndFeel != nullptr)
    FLookAndFeel->FreeNotification(this);
  ScheduleRebuild();
}

void TdxLayoutControl::Notification(TComponent* AComponent, bool removing) {
  TWinControl::Notification(AComponent, removing);
  // Nothing is rebuilt here; the captions already built keep their font.
  if (removing && AComponent == FLookAndFeel)
    FLookAndFeel = nullptr;
}

void TdxLayoutControl::AlignToParentClient() {
  if (Parent() == nullptr)
    return;
  SetBounds(0, 0, Parent()->ClientWidth(), Parent()->ClientHeight());
  // The bounds fill the parent's client area, and the four anchors keep it filling when the parent
  // resizes.
  SetAnchors({akLeft, akTop, akRight, akBottom});
}

void TdxLayoutControl::ScheduleRebuild() {
  // A pending flag merges repeated requests into one, and nothing is scheduled while the control
  // is being destroyed.
  if (FRebuildPending || Widget() == nullptr || IsDestroying())
    return;
  FRebuildPending = true;
  // Queued on the widget: dropped if the control goes first.
  QMetaObject::invokeMethod(
      Widget(),
      [this] {
        // A Show event may already have rebuilt and cleared the flag, in which case this queued
        // call does nothing.
        if (FRebuildPending)
          Rebuild();
      },
      Qt::QueuedConnection);
}

bool TdxLayoutControl::WidgetEvent(QEvent* event) {
  // A pending rebuild runs before the widget first appears, so the old or empty layout is never
  // shown.
  if (event->type() == QEvent::Show && FRebuildPending)
    Rebuild();
  return TWinControl::WidgetEvent(event);
}

void TdxLayoutControl::ReleaseControls() {
  for (const QPointer<QWidget>& placed : FBuilt->Placed) {
    if (placed) {
      // The widget is hidden and given no parent, so it survives outside the layout with the
      // control it belongs to.
      placed->hide();
      placed->setParent(nullptr);
    }
  }
  FBuilt->Placed.clear();
  // This deletes every holder and caption below the root; for a null QPointer, delete does
  // nothing.
  delete FBuilt->RootHolder.data();
}

void TdxLayoutControl::Rebuild() {
  // The flag is cleared before any early return so a queued call that arrives later finds nothing
  // pending.
  FRebuildPending = false;
  if (Widget() == nullptr)
    return;
  ReleaseControls();
  if (FRoot == nullptr)
    return;
  QWidget* holder = BuildGroup(*FRoot);
  FBuilt->RootHolder = holder;
  Widget()->layout()->addWidget(holder);
  holder->show();
}

QWidget* TdxLayoutControl::BuildGroup(const TdxLayoutGroup& group) {
  // A bordered group gets a styled-panel frame and inner margins; an unbordered one gets a plain
  // widget with none.
  QWidget* holder = group.ShowBorder() ? new QFrame() : new QWidget();
  holder->setObjectName(ToQString(group.Name()));
  if (auto* frame = qobject_cast<QFrame*>(holder))
    frame->setFrameShape(QFrame::StyledPanel);
  const bool horizontal = group.LayoutDirection() == ldHorizontal;
  auto* layout =
      new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, holder);
  const int margin = group.ShowBorder() ? kGroupMargin : 0;
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(kItemSpacing);

  // Along the group's direction an item either keeps its size or, when aligned to the client,
  // shares the room that is left; without such an item the room goes between the items at the
  // start and those aligned to the end. Across the direction the alignment places the item.
  bool anyFills = false;
  for (int i = 0; i < group.Count(); ++i) {
    const TdxCustomLayoutItem* item = group.Items(i);
    // Any client-aligned item along the direction takes the spare room, so no stretch is added for
    // this group.
    anyFills |= horizontal ? item->AlignHorz() == ahClient : item->AlignVert() == avClient;
  }
  bool endReached = false;
  for (int i = 0; i < group.Count(); ++i) {
    const TdxCustomLayoutItem* item = group.Items(i);
    const auto* childGroup = dynamic_cast<const TdxLayoutGroup*>(item);
    const auto* childItem = dynamic_cast<const TdxLayoutItem*>(item);
    QWidget* child = childGroup != nullptr  ? BuildGroup(*childGroup)
                     : childItem != nullptr ? BuildItem(*childItem)
                                            : nullptr;
    if (child == nullptr)
      continue;
    const bool fills = horizontal ? item->AlignHorz() == ahClient : item->AlignVert() == avClient;
    const bool atEnd = horizontal ? item->AlignHorz() == ahRight : item->AlignVert() == avBottom;
    // One stretch goes before the first end-aligned item. For example, horizontal items left,
    // left, right, left get the stretch between the second and third, so the last left item also
    // sits at the end.
    if (atEnd && !anyFills && !endReached) {
      layout->addStretch(1);
      endReached = true;
    }
    // Across the direction, client alignment gives no flag, which lets the layout stretch the
    // child across.
    Qt::Alignment across;
    if (horizontal) {
      across = item->AlignVert() == avTop      ? Qt::AlignTop
               : item->AlignVert() == avCenter ? Qt::AlignVCenter
               : item->AlignVert() == avBottom ? Qt::AlignBottom
                                               : Qt::Alignment();
    } else {
      across = item->AlignHorz() == ahLeft     ? Qt::AlignLeft
               : item->AlignHorz() == ahCenter ? Qt::AlignHCenter
               : item->AlignHorz() == ahRight  ? Qt::AlignRight
                                               : Qt::Alignment();
    }
    // A stretch factor of 1 makes the filling items share the leftover room equally; the others
    // keep their size.
    layout->addWidget(child, fills ? 1 : 0, across);
  }
  // With no filling item and no end-aligned item, a trailing stretch packs everything at the
  // start.
  if (!anyFills && !endReached)
    layout->addStretch(1);
  return holder;
}

QWidget* TdxLayoutControl::BuildItem(const TdxLayoutItem& item) {
  auto* holder = new QWidget();
  holder->setObjectName(ToQString(item.Name()));
  auto* layout = new QBoxLayout(
      item.CaptionLayout() == clTop ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  if (!item.Caption().empty()) {
    auto* caption = new QLabel(ToQString(item.Caption()), holder);
    caption->setObjectName(ToQString(item.Name() + "Caption"));
    if (FLookAndFeel != nullptr)
      caption->setFont(CaptionQFont(FLookAndFeel->CaptionFont));
    layout->addWidget(caption, 0);
  }
  TControl* control = item.Control();
  if (control != nullptr && control->Widget() != nullptr) {
    QWidget* widget = control->Widget();
    if (auto* editor = dynamic_cast<TcxCustomDBEdit*>(control))
      editor->SetShowBorder(item.ShowControlBorder());
    widget->setParent(holder);
    const bool stretchesWidth = item.AlignHorz() == ahClient;
    const bool stretchesHeight = item.AlignVert() == avClient;
    // The limits from the previous build are reset first; otherwise an earlier fixed size would
    // outlive a changed item.
    widget->setMinimumSize(0, 0);
    widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // A button keeps its caption readable: its designed width is the least it takes, and a
    // caption that needs more (in the font it has when the layout is built) widens it.
    const bool isButton = dynamic_cast<TcxButton*>(control) != nullptr;
    // For example, a ControlWidth of 80 with a button hint of 120 fixes the button at 120, while
    // other controls get exactly 80. A width of 0 or client alignment leaves the width free.
    if (item.ControlWidth() > 0 && !stretchesWidth)
      widget->setFixedWidth(isButton ? std::max(item.ControlWidth(), widget->sizeHint().width())
                                     : item.ControlWidth());
    if (item.ControlHeight() > 0 && !stretchesHeight)
      widget->setFixedHeight(item.ControlHeight());
    layout->addWidget(widget, 1);
    // Qt hides a widget when its parent changes, so the control's Visible is applied again.
    widget->setVisible(control->Visible());
    // The widget is recorded so ReleaseControls can take it out before its holder is deleted.
    FBuilt->Placed.emplace_back(widget);
  }
  return holder;
}
