/*
 * Shows modal Qt message boxes with an icon chosen by the message type, or writes "caption: text"
 * to standard error when no display is available or the call is not on the main thread. Before a
 * box is built, the Qt application is made to exist.
 */
#include "Dialogs.h"

#include <QMessageBox>
#include <cstdio>

#include "Forms.h"
#include "FormsQt.h"

namespace {

// mtCustom, and any value outside the enum, gives no icon.
QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void ShowMessageBox(const std::string& caption, const std::string& text, TMsgDlgType type) {
  if (!forms_detail::DisplayAvailable() || !forms_detail::IsMainThread()) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    return;
  }
  forms_detail::EnsureQtApplication();
  QMessageBox box(IconOf(type), forms_detail::ToQString(caption), forms_detail::ToQString(text),
                  QMessageBox::Ok);
  // The fixed object name lets tests and tools find the box.
  box.setObjectName(QStringLiteral("MessageBox"));
  forms_detail::RetakeStopRequests();
  box.exec();
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  ShowMessageBox(caption, text, mtError);
}

void ShowMessage(const std::string& text) {
  ShowMessageBox(Application->Title(), text, mtInformation);
}
