// Shared ground of the kiosk window tests: a private settings file per test, the window built
// through the application object as the program builds it, shown and active.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileBytes.h"
#include "Forms.h"
#include "TestFolders.h"
#include "Unit1.h"

namespace kiosk_test {

constexpr int kWaitMs = 10000;

// The key and modifiers that type ch on a keyboard, as the X display reports them: Enter,
// Backspace, Tab, Escape and Delete have keys of their own, the other codes 1 to 26 are Ctrl with
// a letter, ASCII characters are their keys, anything else an unknown key.
inline std::pair<int, Qt::KeyboardModifiers> KeyTyping(QChar ch) {
  switch (ch.unicode()) {
    case u'\r':
      return {Qt::Key_Return, Qt::NoModifier};
    case u'\b':
      return {Qt::Key_Backspace, Qt::NoModifier};
    case u'\t':
      return {Qt::Key_Tab, Qt::NoModifier};
    case 0x1B:
      return {Qt::Key_Escape, Qt::NoModifier};
    case 0x7F:
      return {Qt::Key_Delete, Qt::NoModifier};
    default:
      break;
  }
  if (ch.unicode() >= 1 && ch.unicode() <= 26)
    return {Qt::Key_A + (ch.unicode() - 1), Qt::ControlModifier};
  if (ch.unicode() < 128)
    return {ch.toUpper().unicode(), Qt::NoModifier};
  return {Qt::Key_unknown, Qt::NoModifier};
}

// Types each character of text into the widget as a key press and release carrying it, as a
// keyboard (or a card reader acting as one) delivers it.
inline void Type(QWidget* widget, const QString& text,
                 Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  for (const QChar ch : text) {
    const auto [key, needed] = KeyTyping(ch);
    QKeyEvent press(QEvent::KeyPress, key, modifiers | needed, QString(ch));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers | needed, QString(ch));
    QApplication::sendEvent(widget, &release);
  }
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  testsupport::WriteFileBytes(path.string(), text);
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  return testsupport::ReadFileBytes(path.string()).value_or("");
}

// The kiosk window with its settings file at a path of the test's choice.
class TKioskForm : public TForm1 {
 public:
  TKioskForm(TComponent* AOwner, std::string settingsFile)
      : TForm1(AOwner), FSettingsFile(std::move(settingsFile)) {}

 protected:
  std::string SettingsFileName() const override { return FSettingsFile; }

 private:
  std::string FSettingsFile;
};

// The kiosk window whose lookups are recorded instead of sent.
class TRecordingForm : public TKioskForm {
 public:
  using TKioskForm::TKioskForm;

  std::vector<std::string> Cards;
  // Runs inside each lookup, after the card is recorded.
  std::function<void()> DuringLookup;

 private:
  void LoadCustomerByCard(const std::string& CardData) override {
    Cards.push_back(CardData);
    if (DuringLookup)
      DuringLookup();
  }
};

// Errors that reach the application's exception handling instead of an error box.
struct TErrorLog {
  std::vector<std::string> Messages;
  void Install() {
    Application->OnException = [this](TObject*, const Exception& E) {
      Messages.push_back(E.Message());
    };
  }
  ~TErrorLog() { Application->OnException = nullptr; }
};

template <typename TFormClass>
class TKioskTest : public testing::Test {
 protected:
  void SetUp() override { FErrors.Install(); }
  void TearDown() override { delete FForm; }

  // The test's own folder, removed afterwards.
  std::filesystem::path Folder() const { return FDir.Path(); }
  std::filesystem::path IniPath() const { return Folder() / "LunaroVipcustomerInfo.ini"; }

  // Builds the window as the main block does (OnCreate included).
  TFormClass& CreateForm() {
    Application->CreateForm(FForm, IniPath().string());
    return *FForm;
  }

  // Builds, shows and activates the window, with a plain text editor in it that has the focus:
  // where replayed keys can be seen.
  TFormClass& CreateShownForm() {
    CreateForm();
    FEditor = new QLineEdit(FForm->Widget());
    FEditor->setObjectName("Editor");
    FEditor->setGeometry(0, 0, 200, 30);
    FForm->Show();
    FForm->Widget()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(FForm->Widget(), kWaitMs));
    FEditor->show();
    FEditor->setFocus();
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return QApplication::focusWidget() == FEditor; }, kWaitMs));
    return *FForm;
  }

  testsupport::TempDir FDir;
  TErrorLog FErrors;
  TFormClass* FForm = nullptr;
  QLineEdit* FEditor = nullptr;
};

}  // namespace kiosk_test
