// Kiosk controls: editors that show one field of a data source (text, check box, picture), a
// label and a button, in large type. All of them run on the main thread.
#pragma once

#include <memory>
#include <string>

#include "Classes.h"
#include "Controls.h"
#include "DB.h"
#include "Variants.h"

class QWidget;

namespace forms_detail {
class PictureView;
}

// The binding of a data-aware control: the data source and the field it shows. The control shows
// no value while the source is unset, its dataset closed or without that field.
class TcxDBDataBinding {
 public:
  explicit TcxDBDataBinding(std::function<void()> onChange);

  TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(TDataSource* source) { FLink.SetDataSource(source); }
  const std::string& DataField() const { return FLink.FieldName(); }
  void SetDataField(std::string name) { FLink.SetFieldName(std::move(name)); }
  // The field shown; nullptr when there is none.
  TField* Field() const { return FLink.Field(); }

 private:
  TFieldDataLink FLink;
};

// Common ground of the data-aware editors: the binding, read-only mode and the frame.
class TcxCustomDBEdit : public TWinControl {
 public:
  TcxDBDataBinding DataBinding;

  bool ReadOnly() const { return FReadOnly; }
  virtual void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }
  // The editor's own frame; a layout item may hide it.
  virtual void SetShowBorder(bool show) = 0;

 protected:
  TcxCustomDBEdit(TComponent* AOwner, QWidget* widget);
  // The bound field's value changed, or the field came or went.
  virtual void DataChanged() = 0;

 private:
  bool FReadOnly = false;
};

// A one-line text editor bound to a field; shows the field's value as text.
class TcxDBTextEdit : public TcxCustomDBEdit {
 public:
  explicit TcxDBTextEdit(TComponent* AOwner);

  std::string Text() const;
  // Longest text the editor holds (0: no limit); longer values are shown cut.
  int MaxLength() const { return FMaxLength; }
  void SetMaxLength(int maxLength);
  void SetReadOnly(bool readOnly) override;
  void SetShowBorder(bool show) override;

 protected:
  void DataChanged() override;

 private:
  int FMaxLength = 0;
};

// A check box bound to a field: ticked when the value equals ValueChecked, clear otherwise (also
// for no value). Read-only: clicks focus it and change nothing.
class TcxDBCheckBox : public TcxCustomDBEdit {
 public:
  explicit TcxDBCheckBox(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool Checked() const;
  Variant ValueChecked = Variant(true);
  Variant ValueUnchecked = Variant(false);
  // Draws no background of its own.
  void SetTransparent(bool transparent);
  void SetShowBorder(bool show) override;

 protected:
  void DataChanged() override;
  bool WidgetEvent(QEvent* event) override;
};

// A picture bound to a binary field. The picture is read from the field's bytes in any common
// format (BMP, PNG, JPEG, GIF, TIFF) and drawn as large as the control allows, keeping its
// proportions, centred. A value that is no picture shows nothing.
class TcxDBImage : public TcxCustomDBEdit {
 public:
  explicit TcxDBImage(TComponent* AOwner);
  ~TcxDBImage() override;

  // True while a picture is shown; its size in pixels as read.
  bool HasPicture() const;
  int PictureWidth() const;
  int PictureHeight() const;
  // The rectangle the picture is drawn in, in the control's coordinates (empty without one).
  int DrawnWidth() const;
  int DrawnHeight() const;
  void SetShowFocusRect(bool show);
  void SetShowBorder(bool show) override;

 protected:
  void DataChanged() override;

 private:
  forms_detail::PictureView* View() const;
};

// A static text, plain. With word wrap its lines break between words, and inside a word that is
// wider than the label, so no part of the caption is cut off. Refresh repaints it at once,
// without waiting for the message loop.
class TcxLabel : public TWinControl {
 public:
  explicit TcxLabel(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  void SetWordWrap(bool wordWrap);
  void SetTransparent(bool transparent);
  void Refresh();
};

// A push button, never narrower than its caption needs. With CanFocus off it never takes the
// keyboard focus, so pressing it leaves the focus where it was. OnClick runs when it is pressed.
class TcxButton : public TWinControl {
 public:
  explicit TcxButton(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool CanFocus() const { return FCanFocus; }
  void SetCanFocus(bool canFocus);
  // Presses the button as a click does.
  void Click();

  TNotifyEvent OnClick;

 private:
  bool FCanFocus = true;
};
