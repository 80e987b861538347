// Helpers of the widget tests: answering message boxes and waiting on conditions.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "Forms.h"

namespace forms_test {

struct ShownBox {
  std::string Caption;
  std::string Text;
  QMessageBox::Icon Icon;
  bool OnlyOk;
  // Captions of the other windows on screen while the box was open.
  std::vector<std::string> VisibleWindows;
};

// Answers every message box that opens while it lives: records what it shows and presses its
// first button (OK for the boxes of this layer).
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() {
    Application->Initialize();
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { AnswerOpenBoxes(); });
    FTimer.start();
  }

  const std::vector<ShownBox>& Boxes() const { return FBoxes; }

 private:
  void AnswerOpenBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible())
        continue;
      ShownBox shown{box->windowTitle().toStdString(), box->text().toStdString(), box->icon(),
                     box->standardButtons() == QMessageBox::Ok, {}};
      for (QWidget* other : QApplication::topLevelWidgets())
        if (other != box && other->isVisible())
          shown.VisibleWindows.push_back(other->windowTitle().toStdString());
      FBoxes.push_back(shown);
      box->buttons().front()->click();
    }
  }

  QTimer FTimer;
  std::vector<ShownBox> FBoxes;
};

// Handles messages until the condition holds or five seconds have passed; answers whether it
// holds.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeoutMs)
      return false;
    // Wakes the wait below at the latest after 10 ms, so the deadline is checked.
    QTimer::singleShot(10, [] {});
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace forms_test
