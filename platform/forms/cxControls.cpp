/*
 * Implements the kiosk controls on Qt: data-aware text, check box and picture editors, a label and
 * a button. Each editor holds a TcxDBDataBinding whose field link calls the editor's DataChanged
 * when the bound field changes. DataChanged rewrites the widget from the field's current value and
 * shows nothing for a missing field or a null value. The label's widget is BreakingLabel, which
 * measures and paints wrapped text itself so a too-long word still breaks. The picture editor's
 * widget is PictureView, which scales the picture to fit.
 */
#include "cxControls.h"

#include <QCheckBox>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Forms.h"
#include "FormsQt.h"

using forms_detail::FromQString;
using forms_detail::ToQString;

namespace forms_detail {

// A label whose word wrap also breaks a word wider than the label, where a plain QLabel would
// cut it at its edge: lines break between words where they can and inside a word where they
// must. The caption is plain text.
class BreakingLabel : public QLabel {
 public:
  BreakingLabel() { setTextFormat(Qt::PlainText); }

  // With word wrap the height depends on the width, so layouts must ask heightForWidth instead of
  // using a fixed hint.
  bool hasHeightForWidth() const override { return wordWrap() || QLabel::hasHeightForWidth(); }

  int heightForWidth(int width) const override {
    if (!wordWrap())
      return QLabel::heightForWidth(width);
    const QMargins frame = contentsMargins();
    // Inner text width, for example 200 wide with contents margins of 2 and margin 5: 200 - 2 - 2
    // - 10 = 186; the lines are measured at 186, then the vertical frame and margins are added
    // back.
    const int inner = width - frame.left() - frame.right() - 2 * margin();
    return TextHeight(inner) + frame.top() + frame.bottom() + 2 * margin();
  }

  QSize sizeHint() const override {
    if (!wordWrap())
      return QLabel::sizeHint();
    const QSize natural = QLabel::sizeHint();
    // The width comes from QLabel, and the height is raised to what wrapping at that width needs,
    // so the hint never clips lines.
    return {natural.width(), std::max(natural.height(), heightForWidth(natural.width()))};
  }

  QSize minimumSizeHint() const override {
    if (!wordWrap())
      return QLabel::minimumSizeHint();
    // Any word can be broken: one character's width is enough.
    const int width = fontMetrics().maxWidth() + contentsMargins().left() +
                      contentsMargins().right() + 2 * margin();
    // The minimum height is measured at the larger of the one-character width and the current
    // width; a one-character column alone would give a very tall minimum.
    return {width, heightForWidth(std::max(width, this->width()))};
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!wordWrap()) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    // The same frame and margin deductions as heightForWidth, so the painted lines fit the height
    // that was measured.
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const int height = TextHeight(area.width());
    int top = area.top();
    // Vertical alignment is applied by hand. For example, an area 100 high with text 40 high and
    // AlignVCenter moves top down by 30; AlignTop or no vertical flag leaves it at the area's top.
    if ((alignment() & Qt::AlignVCenter) != 0)
      top += (area.height() - height) / 2;
    else if ((alignment() & Qt::AlignBottom) != 0)
      top += area.height() - height;
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    // The rectangle is at least as tall as the text so the last lines are not clipped; it uses the
    // same wrap option and width that TextHeight measured with.
    painter.drawText(QRectF(area.left(), top, area.width(), std::max(height, area.height())),
                     text(), WrapOption());
  }

 private:
  QTextOption WrapOption() const {
    // Only the horizontal part of the alignment goes into the option, because paintEvent places
    // the text vertically itself.
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
  }

  // The height of the caption's lines at that width.
  int TextHeight(int width) const {
    qreal height = 0;
    for (const QString& paragraph : text().split(u'\n')) {
      QTextLayout layout(paragraph, font());
      layout.setTextOption(WrapOption());
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width is clamped to 1 so a label narrower than its margins still lays out lines
        // instead of getting a non-positive line width.
        line.setLineWidth(std::max(width, 1));
        height += line.height();
      }
      layout.endLayout();
    }
    // Heights are summed as reals and rounded up once. For example, three lines of 15.4 give 47,
    // where truncating each line would give 45 and cut the last pixels off.
    return static_cast<int>(std::ceil(height));
  }
};

// Draws a picture as large as it fits, keeping its proportions, centred.
class PictureView : public QWidget {
 public:
  // StrongFocus lets the view take focus by Tab or click, which the dotted rectangle then shows.
  PictureView() { setFocusPolicy(Qt::StrongFocus); }

  const QImage& Picture() const { return FPicture; }
  void SetPicture(QImage picture) {
    FPicture = std::move(picture);
    update();
  }
  void SetShowFocusRect(bool show) {
    FShowFocusRect = show;
    update();
  }
  void SetShowBorder(bool show) {
    FShowBorder = show;
    update();
  }

  // For example, an area of 300×200 and a picture of 600×200 scale to 300×100, placed at the
  // area's x and 50 below its top. Smaller pictures are scaled up the same way; a null picture
  // gives an empty rectangle.
  QRect DrawnRect() const {
    if (FPicture.isNull())
      return {};
    const QRect area = contentsRect();
    const QSize fitted = FPicture.size().scaled(area.size(), Qt::KeepAspectRatio);
    return {area.x() + (area.width() - fitted.width()) / 2,
            area.y() + (area.height() - fitted.height()) / 2, fitted.width(), fitted.height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!FPicture.isNull()) {
      // The picture is usually drawn at a size other than its own, so smooth scaling avoids jagged
      // edges.
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(DrawnRect(), FPicture);
    }
    if (FShowBorder) {
      painter.setPen(palette().color(QPalette::Mid));
      // Shrinking the rectangle by one pixel on the right and bottom keeps the one-pixel outline
      // inside the widget.
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    if (FShowFocusRect && hasFocus()) {
      painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
      // The focus rectangle sits one pixel inside the border so the two never overlap.
      painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
  }

 private:
  QImage FPicture;
  bool FShowFocusRect = true;
  bool FShowBorder = true;
};

}  // namespace forms_detail

namespace {

// The text a field shows: its value as text, nothing without a value.
QString FieldText(const TField* field) {
  // A null field or a null value gives empty text; otherwise AsString is converted from UTF-8.
  return field != nullptr && !field->IsNull() ? ToQString(field->AsString()) : QString();
}

}  // namespace

TcxDBDataBinding::TcxDBDataBinding(std::function<void()> onChange) {
  // The link's handler ignores its sender and forwards to the editor's callback, which was moved
  // into the lambda.
  FLink.OnDataChange = [onChange = std::move(onChange)](TObject*) { onChange(); };
}

// The callback only captures this; DataChanged is called through it when the link reports a
// change, by which time the derived editor exists.
TcxCustomDBEdit::TcxCustomDBEdit(TComponent* AOwner, QWidget* widget)
    : TWinControl(AOwner, widget), DataBinding([this] { DataChanged(); }) {}

// ---------------------------------------------------------------------------------------------

TcxDBTextEdit::TcxDBTextEdit(TComponent* AOwner)
    : TcxCustomDBEdit(AOwner, forms_detail::NewWidget<QLineEdit>()) {}

std::string TcxDBTextEdit::Text() const {
  return Widget() != nullptr ? FromQString(static_cast<QLineEdit*>(Widget())->text())
                             : std::string();
}

void TcxDBTextEdit::SetMaxLength(int maxLength) {
  // Negative lengths clamp to 0. Because 0 means no limit, Qt gets 32767, QLineEdit's default
  // maximum.
  FMaxLength = std::max(maxLength, 0);
  if (Widget() != nullptr)
    static_cast<QLineEdit*>(Widget())->setMaxLength(FMaxLength > 0 ? FMaxLength : 32767);
}

void TcxDBTextEdit::SetReadOnly(bool readOnly) {
  // The base class keeps the flag for ReadOnly(); the line edit also refuses typing on its own.
  TcxCustomDBEdit::SetReadOnly(readOnly);
  if (Widget() != nullptr)
    static_cast<QLineEdit*>(Widget())->setReadOnly(readOnly);
}

void TcxDBTextEdit::SetShowBorder(bool show) {
  if (Widget() != nullptr)
    static_cast<QLineEdit*>(Widget())->setFrame(show);
}

void TcxDBTextEdit::DataChanged() {
  if (Widget() == nullptr)
    return;
  auto* edit = static_cast<QLineEdit*>(Widget());
  edit->setText(FieldText(DataBinding.Field()));
  // The cursor goes to the start so a value longer than the edit shows its beginning.
  edit->setCursorPosition(0);
}

// ---------------------------------------------------------------------------------------------

TcxDBCheckBox::TcxDBCheckBox(TComponent* AOwner)
    : TcxCustomDBEdit(AOwner, forms_detail::NewWidget<QCheckBox>()) {}

std::string TcxDBCheckBox::Caption() const {
  return Widget() != nullptr ? FromQString(static_cast<QCheckBox*>(Widget())->text())
                             : std::string();
}

void TcxDBCheckBox::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    static_cast<QCheckBox*>(Widget())->setText(ToQString(caption));
}

bool TcxDBCheckBox::Checked() const {
  return Widget() != nullptr && static_cast<QCheckBox*>(Widget())->isChecked();
}

void TcxDBCheckBox::SetTransparent(bool transparent) {
  // With auto-fill off, the parent's background shows through behind the box and its caption.
  if (Widget() != nullptr)
    Widget()->setAutoFillBackground(!transparent);
}

void TcxDBCheckBox::SetShowBorder(bool) {
  // A check box draws no frame around itself.
}

void TcxDBCheckBox::DataChanged() {
  if (Widget() == nullptr)
    return;
  const TField* field = DataBinding.Field();
  bool checked = false;
  // A missing field, a null value or any value other than ValueChecked leaves the box clear.
  if (field != nullptr && !field->IsNull()) {
    // Compared as text, so the integer 1 of the database matches a ValueChecked of 1 whatever
    // integer type carries it.
    checked = field->AsString() == ValueChecked.AsString();
  }
  static_cast<QCheckBox*>(Widget())->setChecked(checked);
}

bool TcxDBCheckBox::WidgetEvent(QEvent* event) {
  // In read-only mode, mouse input and the toggle keys are swallowed by returning true, so the box
  // cannot change. Other keys, such as Tab, still go to the base handler.
  if (ReadOnly()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        // focusPolicy is a flag set; StrongFocus includes the ClickFocus bit, so a press still
        // focuses the box when clicks may focus it.
        if (Widget()->focusPolicy() & Qt::ClickFocus)
          Widget()->setFocus(Qt::MouseFocusReason);
        return true;
      case QEvent::MouseButtonRelease:
      // Releases and moves are swallowed too, because QCheckBox toggles on the release over the
      // box.
      case QEvent::MouseMove:
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Select)
          return true;
        break;
      }
      default:
        break;
    }
  }
  return TcxCustomDBEdit::WidgetEvent(event);
}

// ---------------------------------------------------------------------------------------------

TcxDBImage::TcxDBImage(TComponent* AOwner)
    : TcxCustomDBEdit(AOwner, forms_detail::NewWidget<forms_detail::PictureView>()) {}

TcxDBImage::~TcxDBImage() = default;

forms_detail::PictureView* TcxDBImage::View() const {
  // The widget is always the PictureView passed in by the constructor, so this cast holds; it is
  // null when there is no widget.
  return static_cast<forms_detail::PictureView*>(Widget());
}

bool TcxDBImage::HasPicture() const {
  return View() != nullptr && !View()->Picture().isNull();
}
int TcxDBImage::PictureWidth() const {
  return HasPicture() ? View()->Picture().width() : 0;
}
int TcxDBImage::PictureHeight() const {
  return HasPicture() ? View()->Picture().height() : 0;
}
int TcxDBImage::DrawnWidth() const {
  // The size comes from the widget's current geometry and is 0 without a picture, because
  // DrawnRect is then empty.
  return View() != nullptr ? View()->DrawnRect().width() : 0;
}
int TcxDBImage::DrawnHeight() const {
  return View() != nullptr ? View()->DrawnRect().height() : 0;
}

void TcxDBImage::SetShowFocusRect(bool show) {
  if (View() != nullptr)
    View()->SetShowFocusRect(show);
}

void TcxDBImage::SetShowBorder(bool show) {
  if (View() != nullptr)
    View()->SetShowBorder(show);
}

void TcxDBImage::DataChanged() {
  if (View() == nullptr)
    return;
  QImage picture;
  const TField* field = DataBinding.Field();
  if (field != nullptr && !field->IsNull()) {
    const TBytes bytes = field->AsBytes();
    // The format is recognised from the bytes themselves; unreadable data leaves no picture.
    picture.loadFromData(bytes.data(), static_cast<int>(bytes.size()));
  }
  // A null QImage is passed when nothing was read, which clears the view.
  View()->SetPicture(std::move(picture));
}

// ---------------------------------------------------------------------------------------------

TcxLabel::TcxLabel(TComponent* AOwner)
    : TWinControl(AOwner, forms_detail::NewWidget<forms_detail::BreakingLabel>()) {
  // The label never takes keyboard focus, so Tab passes over it.
  Widget()->setFocusPolicy(Qt::NoFocus);
}

std::string TcxLabel::Caption() const {
  return Widget() != nullptr ? FromQString(static_cast<QLabel*>(Widget())->text()) : std::string();
}

void TcxLabel::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    static_cast<QLabel*>(Widget())->setText(ToQString(caption));
}

void TcxLabel::SetWordWrap(bool wordWrap) {
  if (Widget() != nullptr)
    static_cast<QLabel*>(Widget())->setWordWrap(wordWrap);
}

void TcxLabel::SetTransparent(bool transparent) {
  if (Widget() != nullptr)
    Widget()->setAutoFillBackground(!transparent);
}

void TcxLabel::Refresh() {
  // repaint paints at once, not through the event loop; a hidden label has nothing to paint and is
  // skipped.
  if (Widget() != nullptr && Widget()->isVisible())
    Widget()->repaint();
}

// ---------------------------------------------------------------------------------------------

TcxButton::TcxButton(TComponent* AOwner)
    : TWinControl(AOwner, forms_detail::NewWidget<QPushButton>()) {
  Widget()->setFocusPolicy(Qt::StrongFocus);
  // Same wiring as TButton: the connection ends with the widget, and Click and real presses both
  // reach OnClick.
  QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, Widget(), [this] {
    if (OnClick)
      RunEventHandler(this, [this] { OnClick(this); });
  });
}

std::string TcxButton::Caption() const {
  return Widget() != nullptr ? FromQString(static_cast<QPushButton*>(Widget())->text())
                             : std::string();
}

void TcxButton::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    static_cast<QPushButton*>(Widget())->setText(ToQString(caption));
}

void TcxButton::SetCanFocus(bool canFocus) {
  // The flag is kept so CanFocus answers even without a widget. NoFocus means a click leaves the
  // focus on the widget that had it.
  FCanFocus = canFocus;
  if (Widget() != nullptr)
    Widget()->setFocusPolicy(canFocus ? Qt::StrongFocus : Qt::NoFocus);
}

void TcxButton::Click() {
  if (Widget() != nullptr)
    static_cast<QPushButton*>(Widget())->click();
}
