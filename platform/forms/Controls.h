// Visual controls: TControl (a component with a Qt widget) and TWinControl (a control that holds
// other controls, keeps their anchors and their tab order).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"

class QEvent;
class QWidget;

namespace forms_detail {
class WidgetEventFilter;
}

class TWinControl;

// A font by name and height. A negative height is the height of the characters in pixels, a
// positive one the cell height (characters and line spacing); 0 keeps the system's size. A font
// missing on the system falls back to the system's sans-serif font.
struct TFont {
  std::string Name;
  int Height = 0;
  bool Bold = false;
};

enum TAnchorKind { akLeft, akTop, akRight, akBottom };

// A set of anchors: the edges of its parent whose distance a control keeps when the parent is
// resized.
class TAnchors {
 public:
  constexpr TAnchors() = default;
  constexpr TAnchors(std::initializer_list<TAnchorKind> kinds) {
    for (TAnchorKind kind : kinds)
      FBits |= Bit(kind);
  }
  constexpr bool Contains(TAnchorKind kind) const { return (FBits & Bit(kind)) != 0; }
  friend constexpr bool operator==(TAnchors, TAnchors) = default;

 private:
  static constexpr unsigned Bit(TAnchorKind kind) { return 1u << static_cast<unsigned>(kind); }
  unsigned FBits = 0;
};

// A component shown by a Qt widget. The control owns its widget; the widget's object name is the
// component's name. Bounds are relative to the parent's client area (to the screen for a form).
class TControl : public TComponent {
 public:
  // widget: created by the concrete control for this control; the control takes it over.
  TControl(TComponent* AOwner, QWidget* widget);
  ~TControl() override;

  // The widget; null once Qt has destroyed it together with a parent widget.
  QWidget* Widget() const { return FWidget; }

  // Also names the widget, so tests and tools find it by the component name.
  void SetName(std::string name);

  TWinControl* Parent() const { return FParent; }
  void SetParent(TWinControl* parent);

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int left);
  void SetTop(int top);
  void SetWidth(int width);
  void SetHeight(int height);
  void SetBounds(int left, int top, int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientWidth(int width);
  void SetClientHeight(int height);

  // The control's own setting: a control stays Visible (Enabled) while its parent is hidden
  // (disabled), as in the class library.
  bool Visible() const;
  void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled);

  TAnchors Anchors() const { return FAnchors; }
  void SetAnchors(TAnchors anchors);

  // The control's font; children without a font of their own use their parent's.
  const TFont& Font() const { return FFont; }
  void SetFont(const TFont& font);

 protected:
  // Every event of the widget passes here before the widget sees it; true consumes it. Overrides
  // call the inherited one for what they do not handle.
  virtual bool WidgetEvent(QEvent* event);
  // For windows: the control is shown on its own, without a parent.
  void SetTopLevel(bool topLevel) { FTopLevel = topLevel; }
  // A window's outer bounds, frame included, as SetBounds gives them: the client area takes the
  // size less the frame that is known now.
  virtual void SetWindowBounds(int left, int top, int width, int height);

 private:
  friend class TWinControl;
  friend class forms_detail::WidgetEventFilter;

  // Geometry and parent client size the anchors are measured from; taken whenever the control
  // is placed explicitly, so repeated resizing of the parent never drifts.
  struct AnchorOrigin {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    int ParentWidth = 0, ParentHeight = 0;
  };
  void TakeAnchorOrigin();
  void ApplyAnchors(int parentWidth, int parentHeight);

  QWidget* FWidget = nullptr;
  std::unique_ptr<forms_detail::WidgetEventFilter> FFilter;
  TWinControl* FParent = nullptr;
  bool FEnabled = true;
  bool FVisible = true;
  bool FTopLevel = false;
  TAnchors FAnchors{akLeft, akTop};
  AnchorOrigin FAnchorOrigin;
  TFont FFont;
};

// A control that can hold other controls and take the keyboard focus.
class TWinControl : public TControl {
 public:
  TWinControl(TComponent* AOwner, QWidget* widget);
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(FControls.size()); }
  TControl* Controls(int index) const;

  // Position among the parent's focusable children in the order the Tab key walks them.
  int TabOrder() const;
  void SetTabOrder(int order);
  // False: Tab does not reach the control; a click still focuses it.
  bool TabStop() const;
  void SetTabStop(bool tabStop);
  bool Focused() const;
  void SetFocus();

 protected:
  bool WidgetEvent(QEvent* event) override;

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  void ChainTabOrder();

  std::vector<TControl*> FControls;    // children, in insertion order
  std::vector<TWinControl*> FTabList;  // windowed children, in tab order
};
