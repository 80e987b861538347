// The layout control: controls arranged in nested groups of items, each item a control with an
// optional caption. Groups lay their items out in a row or a column; alignments say whether an
// item keeps its size (at the start, centre or end) or takes the room that is left.
//
// Items and groups are components of their own, as the window declares them; the layout control
// builds its widgets from the tree of its root group and rebuilds them when the tree changes.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "Controls.h"
#include "cxControls.h"

class QWidget;

enum TdxLayoutAlignHorz { ahLeft, ahCenter, ahRight, ahClient };
enum TdxLayoutAlignVert { avTop, avCenter, avBottom, avClient };
enum TdxLayoutDirection { ldVertical, ldHorizontal };
enum TdxCaptionLayout { clLeft, clTop };

class TdxLayoutControl;
class TdxLayoutGroup;

class TdxCustomLayoutItem : public TComponent {
 public:
  ~TdxCustomLayoutItem() override;

  TdxLayoutGroup* Parent() const { return FParent; }
  // Appends the item to the group's items (nullptr: takes it out of its group).
  void SetParent(TdxLayoutGroup* parent);

  TdxLayoutAlignHorz AlignHorz() const { return FAlignHorz; }
  void SetAlignHorz(TdxLayoutAlignHorz align);
  TdxLayoutAlignVert AlignVert() const { return FAlignVert; }
  void SetAlignVert(TdxLayoutAlignVert align);

  // The layout control the item is shown by, through its root group; nullptr when none.
  TdxLayoutControl* Container() const;

 protected:
  explicit TdxCustomLayoutItem(TComponent* AOwner);
  // Asks the layout control to rebuild its widgets.
  void Changed() const;

 private:
  friend class TdxLayoutControl;
  friend class TdxLayoutGroup;

  TdxLayoutGroup* FParent = nullptr;
  TdxLayoutControl* FRootOf = nullptr;  // set on the root group only
  TdxLayoutAlignHorz FAlignHorz = ahLeft;
  TdxLayoutAlignVert FAlignVert = avTop;
};

class TdxLayoutGroup : public TdxCustomLayoutItem {
 public:
  explicit TdxLayoutGroup(TComponent* AOwner) : TdxCustomLayoutItem(AOwner) {}
  ~TdxLayoutGroup() override;

  TdxLayoutDirection LayoutDirection() const { return FLayoutDirection; }
  void SetLayoutDirection(TdxLayoutDirection direction);
  // A frame around the group's items.
  bool ShowBorder() const { return FShowBorder; }
  void SetShowBorder(bool show);

  int Count() const { return static_cast<int>(FItems.size()); }
  TdxCustomLayoutItem* Items(int index) const;

 private:
  friend class TdxCustomLayoutItem;
  TdxLayoutDirection FLayoutDirection = ldVertical;
  bool FShowBorder = true;
  std::vector<TdxCustomLayoutItem*> FItems;
};

class TdxLayoutItem : public TdxCustomLayoutItem {
 public:
  explicit TdxLayoutItem(TComponent* AOwner) : TdxCustomLayoutItem(AOwner) {}
  ~TdxLayoutItem() override;

  // Empty: the item shows its control alone.
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string caption);
  TdxCaptionLayout CaptionLayout() const { return FCaptionLayout; }
  void SetCaptionLayout(TdxCaptionLayout layout);

  TControl* Control() const { return FControl; }
  void SetControl(TControl* control);
  // The control's size where the item does not stretch it; 0: the control's natural size. A
  // button takes at least this width, more when its caption needs it.
  int ControlWidth() const { return FControlWidth; }
  int ControlHeight() const { return FControlHeight; }
  void SetControlSize(int width, int height);
  // The control's own frame inside the item (data-aware editors only).
  bool ShowControlBorder() const { return FShowControlBorder; }
  void SetShowControlBorder(bool show);

  void Notification(TComponent* AComponent, bool removing) override;

 private:
  std::string FCaption;
  TdxCaptionLayout FCaptionLayout = clLeft;
  TControl* FControl = nullptr;
  int FControlWidth = 0;
  int FControlHeight = 0;
  bool FShowControlBorder = true;
};

// The look of the items of a layout control: the font of their captions.
class TdxLayoutCxLookAndFeel : public TComponent {
 public:
  explicit TdxLayoutCxLookAndFeel(TComponent* AOwner) : TComponent(AOwner) {}
  TFont CaptionFont{"Tahoma", -11, false};
};

// Holds the look-and-feels a window's layout controls choose from.
class TdxLayoutLookAndFeelList : public TComponent {
 public:
  explicit TdxLayoutLookAndFeelList(TComponent* AOwner) : TComponent(AOwner) {}
};

class TdxLayoutControl : public TWinControl {
 public:
  explicit TdxLayoutControl(TComponent* AOwner);
  ~TdxLayoutControl() override;

  TdxLayoutGroup* Root() const { return FRoot; }
  void SetRoot(TdxLayoutGroup* root);
  TdxLayoutCxLookAndFeel* LayoutLookAndFeel() const { return FLookAndFeel; }
  void SetLayoutLookAndFeel(TdxLayoutCxLookAndFeel* lookAndFeel);

  // Fills the parent's client area and follows its size.
  void AlignToParentClient();

  // Builds the widgets from the item tree now; otherwise that happens when the control is shown
  // or, after a change, when the message loop runs.
  void Rebuild();

  void Notification(TComponent* AComponent, bool removing) override;

 protected:
  bool WidgetEvent(QEvent* event) override;

 private:
  friend class TdxCustomLayoutItem;
  void ScheduleRebuild();
  void ReleaseControls();
  QWidget* BuildGroup(const TdxLayoutGroup& group);
  QWidget* BuildItem(const TdxLayoutItem& item);

  TdxLayoutGroup* FRoot = nullptr;
  TdxLayoutCxLookAndFeel* FLookAndFeel = nullptr;
  bool FRebuildPending = false;
  struct TBuilt;
  std::unique_ptr<TBuilt> FBuilt;
};
