// What the forms layer's sources share about Qt: text conversion, the widget-to-control link,
// the widget event filter and the Qt application.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "Controls.h"

class QApplication;
class QWidget;

namespace forms_detail {

inline QString ToQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string FromQString(const QString& text) {
  return text.toStdString();
}

// True when windows can be shown: a Qt application is there, a platform other than X11 is named
// for Qt, or the X display that DISPLAY names accepts a connection.
bool DisplayAvailable();
// The Qt application, created on first use on the calling thread, which becomes the main
// thread. Raises Exception when there is no display.
QApplication* EnsureQtApplication();
bool IsMainThread();
// Sets the application's handlers of SIGTERM and SIGINT again, once the application watches
// them, over any a library set meanwhile; a modal box calls it before it runs.
void RetakeStopRequests();

// The control a widget belongs to; null for widgets of no control.
TControl* ControlOf(const QWidget* widget);
void LinkControl(QWidget* widget, TControl* control);

// Passes every event of a control's widget to the control first.
class WidgetEventFilter : public QObject {
 public:
  explicit WidgetEventFilter(TControl* control) : FControl(control) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TControl* FControl;
};

}  // namespace forms_detail

namespace forms_detail {
// A new widget of class W; the Qt application is created first when it is not there yet.
template <typename W, typename... Args>
W* NewWidget(Args&&... args) {
  EnsureQtApplication();
  return new W(std::forward<Args>(args)...);
}
}  // namespace forms_detail
