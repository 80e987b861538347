/*
 * Tests the form layer built over Qt widgets: CreateForm's ownership and main-form rules, OnCreate
 * and its failures, the Qt widget behind each control, clicks and the error box, OnException and
 * EAbort, anchors, tab order, key preview, timers and the Screen object. The fixture gives every
 * test a fresh Application with a fixed title, which the error boxes use as their caption, and it
 * clears OnException and the components afterwards. MessageBoxAnswerer collects the boxes shown,
 * with their caption, text, icon, buttons and the windows visible at the time.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <stdexcept>

#include "Dialogs.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "FormsTestSupport.h"
#include "StdCtrls.h"

using forms_test::MessageBoxAnswerer;
using forms_test::WaitFor;

namespace {

// A form built the way the system's windows are: components first, OnCreate afterwards.
class TSampleForm : public TForm {
 public:
  // Builds both buttons in the constructor and only assigns OnCreate, which must run afterwards;
  // with failOnCreate set it throws.
  explicit TSampleForm(TComponent* AOwner, bool failOnCreate = false) : TForm(AOwner) {
    SetName("frmSample");
    SetCaption("Sample");
    SetClientWidth(243);
    SetClientHeight(216);
    Button1 = new TButton(this);
    Button1->SetName("Button1");
    Button1->SetParent(this);
    Button1->SetBounds(8, 8, 226, 106);
    // Button1 is anchored on all four sides and Button2 on all sides but the top, which the resize
    // test checks.
    Button1->SetAnchors({akLeft, akTop, akRight, akBottom});
    Button1->SetCaption("Стартовать сервер");
    Button2 = new TButton(this);
    Button2->SetName("Button2");
    Button2->SetParent(this);
    Button2->SetBounds(8, 120, 226, 37);
    Button2->SetAnchors({akLeft, akRight, akBottom});
    // Button2 starts disabled, which the click and tab-order tests rely on.
    Button2->SetEnabled(false);
    OnCreate = [this, failOnCreate](TObject*) {
      ButtonsAtCreate = Button1 != nullptr && Button2 != nullptr;
      ++CreateCount;
      if (failOnCreate)
        throw Exception("Unable to write to /opt/x/Tarnwell.ini");
    };
  }

  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  bool ButtonsAtCreate = false;
  int CreateCount = 0;
};

class TFailingForm : public TForm {
 public:
  // Throws before construction ends, to check what CreateForm leaves behind.
  explicit TFailingForm(TComponent* AOwner) : TForm(AOwner) { throw Exception("no resource"); }
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Korvane Server");
  }
  void TearDown() override {
    // OnException lambdas capture test locals, so clearing it keeps a later test from calling into
    // a finished one.
    Application->OnException = nullptr;
    Application->DestroyComponents();
  }
};

TEST_F(FormsTest, CreateFormOwnsTheFormAndTheFirstFormIsTheMainForm) {
  TSampleForm* first = nullptr;
  TSampleForm* second = nullptr;
  Application->CreateForm(first);
  Application->CreateForm(second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Application->MainForm(), first);
  EXPECT_EQ(first->Owner(), Application);
  EXPECT_EQ(second->Owner(), Application);
  // Deleting a form clears MainForm and removes it from Application's components, leaving only
  // second.
  delete first;
  EXPECT_EQ(Application->MainForm(), nullptr);
  EXPECT_EQ(Application->ComponentCount(), 1);
}

TEST_F(FormsTest, OnCreateRunsOnceTheComponentsAreBuilt) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  EXPECT_TRUE(form->ButtonsAtCreate);
  EXPECT_EQ(form->CreateCount, 1);
}

TEST_F(FormsTest, OnCreateThatRaisesShowsOneErrorBoxAndTheFormLives) {
  MessageBoxAnswerer answerer;
  TSampleForm* form = nullptr;
  // The extra argument reaches the form's constructor as failOnCreate.
  Application->CreateForm(form, true);
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].Caption, "Korvane Server");
  EXPECT_EQ(answerer.Boxes()[0].Text, "Unable to write to /opt/x/Tarnwell.ini");
  EXPECT_EQ(answerer.Boxes()[0].Icon, QMessageBox::Critical);
  EXPECT_TRUE(answerer.Boxes()[0].OnlyOk);
  // No window is visible while the box shows, and the form still becomes the main form.
  EXPECT_TRUE(answerer.Boxes()[0].VisibleWindows.empty());
  EXPECT_EQ(Application->MainForm(), form);
}

TEST_F(FormsTest, ConstructionThatRaisesLeavesTheReferenceEmpty) {
  // The reference starts non-null so that the check below shows CreateForm cleared it; the failed
  // form is not left among Application's components.
  TFailingForm* form = reinterpret_cast<TFailingForm*>(this);
  EXPECT_THROW(Application->CreateForm(form), Exception);
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(Application->ComponentCount(), 0);
}

TEST_F(FormsTest, WidgetsAreNamedAfterTheirComponents) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  EXPECT_EQ(form->Widget()->objectName(), "frmSample");
  // Each control's widget takes the component's Name as its objectName, so Qt finds it by that
  // name, and it carries the bounds and enabled state set on the control.
  auto* button = form->Widget()->findChild<QPushButton*>("Button2");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button, form->Button2->Widget());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->geometry(), QRect(8, 120, 226, 37));
}

TEST_F(FormsTest, ClickRunsOnClickAndADisabledButtonDoesNotClick) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  std::vector<std::string> clicked;
  form->Button1->OnClick = [&](TObject* sender) {
    clicked.push_back(static_cast<TButton*>(sender)->Name());
  };
  form->Button2->OnClick = form->Button1->OnClick;
  QTest::mouseClick(form->Button1->Widget(), Qt::LeftButton);
  // A mouse click on the disabled Button2 does nothing; once enabled, Click runs its handler with
  // the button as sender.
  QTest::mouseClick(form->Button2->Widget(), Qt::LeftButton);
  form->Button2->SetEnabled(true);
  form->Button2->Click();
  EXPECT_EQ(clicked, (std::vector<std::string>{"Button1", "Button2"}));
}

TEST_F(FormsTest, AnExceptionFromAClickGoesToTheErrorBoxAndTheProgramRunsOn) {
  MessageBoxAnswerer answerer;
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  int clicks = 0;
  form->Button1->OnClick = [&](TObject*) {
    ++clicks;
    throw Exception("Address already in use");
  };
  // Each click throws, each throw becomes its own error box with the application title as caption,
  // and the form keeps taking clicks.
  QTest::mouseClick(form->Button1->Widget(), Qt::LeftButton);
  QTest::mouseClick(form->Button1->Widget(), Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  ASSERT_EQ(answerer.Boxes().size(), 2u);
  EXPECT_EQ(answerer.Boxes()[1].Text, "Address already in use");
  EXPECT_EQ(answerer.Boxes()[1].Caption, "Korvane Server");
}

TEST_F(FormsTest, OnExceptionReplacesTheErrorBoxAndEAbortIsSilent) {
  MessageBoxAnswerer answerer;
  std::vector<std::string> handled;
  // With OnException set, exceptions go to it instead of a box, and the sender is the control
  // whose handler threw.
  Application->OnException = [&](TObject* sender, const Exception& E) {
    handled.push_back(static_cast<TComponent*>(sender)->Name() + ": " + E.Message());
  };
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  form->Button1->OnClick = [](TObject*) { throw Exception("first"); };
  form->Button1->Click();
  // EAbort reaches neither OnException nor a box.
  form->Button1->OnClick = [](TObject*) { throw EAbort("silent"); };
  form->Button1->Click();
  EXPECT_EQ(handled, std::vector<std::string>{"Button1: first"});
  EXPECT_TRUE(answerer.Boxes().empty());
}

TEST_F(FormsTest, AnExceptionOutsideTheFamilyIsShownInTheErrorBox) {
  MessageBoxAnswerer answerer;
  int calls = 0;
  Application->OnException = [&](TObject*, const Exception&) { ++calls; };
  // A std::runtime_error is no Exception, so OnException, which takes one, is passed over and the
  // box shows what() instead.
  RunEventHandler(Application, [] { throw std::runtime_error("bad state"); });
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].Text, "bad state");
}

TEST_F(FormsTest, AnchorsKeepTheDistancesWhenTheFormIsResized) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  // 243×216 grows by 100 each way to 343×316: Button1 becomes 226 + 100 wide and 106 + 100 high,
  // and Button2's top moves from 120 to 220. WaitFor waits for the new width, and processEvents
  // lets the anchors lay out.
  form->Widget()->resize(343, 316);
  ASSERT_TRUE(WaitFor([&] { return form->ClientWidth() == 343; }));
  QApplication::processEvents();
  // Button1: anchored on all sides, grows with the window.
  EXPECT_EQ(form->Button1->Widget()->geometry(), QRect(8, 8, 326, 206));
  // Button2: left, right, bottom: wider, same height, same distance from the bottom.
  EXPECT_EQ(form->Button2->Widget()->geometry(), QRect(8, 220, 326, 37));
  // Shrinking back restores the bounds set in the constructor.
  form->Widget()->resize(243, 216);
  QApplication::processEvents();
  EXPECT_EQ(form->Button1->Widget()->geometry(), QRect(8, 8, 226, 106));
  EXPECT_EQ(form->Button2->Widget()->geometry(), QRect(8, 120, 226, 37));
}

TEST_F(FormsTest, TabOrderIsTheOrderTheTabKeyWalks) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  auto* button3 = new TButton(form);
  button3->SetName("Button3");
  button3->SetParent(form);
  // Enabled, since the Tab walk would skip a disabled control.
  form->Button2->SetEnabled(true);
  EXPECT_EQ(form->Button1->TabOrder(), 0);
  // A new control takes the next tab order, 2; moving it to 0 shifts both buttons up by one.
  EXPECT_EQ(button3->TabOrder(), 2);
  button3->SetTabOrder(0);
  EXPECT_EQ(form->Button1->TabOrder(), 1);
  EXPECT_EQ(form->Button2->TabOrder(), 2);
  form->Show();
  std::vector<std::string> walked;
  form->Button1->SetFocus();
  ASSERT_TRUE(WaitFor([&] { return form->Button1->Focused(); }));
  // Starting at Button1 (order 1), Tab reaches Button2, then wraps to Button3 at order 0, then
  // comes back to Button1.
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"Button2", "Button3", "Button1"}));
}

// A form with an edit box that has the focus, as the kiosk has its controls.
class TKeyForm : public TForm {
 public:
  explicit TKeyForm(TComponent* AOwner) : TForm(AOwner) {
    // The edit box is a plain Qt widget parented to the form's widget, not a component.
    Edit = new QLineEdit(Widget());
    Edit->setObjectName("Edit");
  }
  QLineEdit* Edit;
};

TEST_F(FormsTest, KeyPreviewSeesEveryCharacterBeforeTheFocusedControl) {
  TKeyForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  form->Edit->setFocus();
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == form->Edit; }));
  std::u16string seen;
  form->SetKeyPreview(true);
  // Called for each character before the edit box gets it: setting Key to 0 drops the character
  // and changing it replaces it. Return arrives as '\r' and adds no text, so the box holds "aB".
  form->OnKeyPress = [&](TObject*, char16_t& Key) {
    seen.push_back(Key);
    if (Key == u'x')
      Key = 0;  // swallowed
    else if (Key == u'b')
      Key = u'B';
  };
  QTest::keyClicks(form->Edit, "axb");
  QTest::keyClick(form->Edit, Qt::Key_Return);
  EXPECT_EQ(seen, std::u16string(u"axb\r"));
  EXPECT_EQ(form->Edit->text(), "aB");

  form->SetKeyPreview(false);
  // With KeyPreview off the handler is not called and x reaches the box unchanged.
  QTest::keyClicks(form->Edit, "x");
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(form->Edit->text(), "aBx");
}

TEST_F(FormsTest, TimerFiresOnTheMainThreadAndStopsWhenDisabled) {
  TTimer timer(nullptr);
  int ticks = 0;
  // The timer ticks without an explicit SetEnabled(true); disabling it from its own handler stops
  // it after the second tick.
  timer.SetInterval(5);
  timer.OnTimer = [&](TObject* sender) {
    EXPECT_EQ(sender, &timer);
    if (++ticks == 2)
      timer.SetEnabled(false);
  };
  ASSERT_TRUE(WaitFor([&] { return ticks == 2; }));
  EXPECT_FALSE(timer.Enabled());
}

TEST_F(FormsTest, TimerGoesOnAfterItsHandlerRaised) {
  int handled = 0;
  Application->OnException = [&](TObject*, const Exception&) { ++handled; };
  TTimer timer(nullptr);
  timer.SetInterval(5);
  int ticks = 0;
  // Each tick throws; the exception goes to OnException and the timer keeps firing, so handled
  // equals ticks.
  timer.OnTimer = [&](TObject*) {
    ++ticks;
    throw Exception("tick failed");
  };
  ASSERT_TRUE(WaitFor([&] { return ticks >= 3; }));
  EXPECT_EQ(handled, ticks);
}

TEST_F(FormsTest, ScreenCursorHourGlassShowsUntilDefault) {
  Screen->SetCursor(crHourGlass);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Two crHourGlass calls and one crDefault leave no override cursor, so the calls do not stack Qt
  // overrides.
  Screen->SetCursor(crHourGlass);
  Screen->SetCursor(crDefault);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Screen->Cursor(), crDefault);
}

TEST_F(FormsTest, WorkAreaIsTheScreensAvailableArea) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(Screen->WorkAreaWidth(), area.width());
  EXPECT_EQ(Screen->WorkAreaHeight(), area.height());
  EXPECT_GT(Screen->WorkAreaWidth(), 0);
}

}  // namespace

namespace {

TEST_F(FormsTest, ScreenCenterPlacesTheWindowInTheWorkAreaWhenFirstShown) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  // poScreenCenter places the form at its first Show: on a work area 1000 wide starting at x 0, a
  // form 400 wide gets Left (1000 − 400) / 2 = 300.
  form->SetPosition(poScreenCenter);
  form->SetBounds(0, 0, 400, 300);
  EXPECT_EQ(form->Width(), 400);
  EXPECT_EQ(form->Height(), 300);
  form->Show();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(form->Left(), area.x() + (area.width() - form->Width()) / 2);
  EXPECT_EQ(form->Top(), area.y() + (area.height() - form->Height()) / 2);
}

TEST_F(FormsTest, LabelShowsItsCaption) {
  TSampleForm* form = nullptr;
  Application->CreateForm(form);
  auto* label = new TLabel(form);
  label->SetName("lblResult");
  label->SetParent(form);
  label->SetCaption("Прокатайте карту гостя");
  label->SetWordWrap(true);
  auto* widget = form->Widget()->findChild<QLabel*>("lblResult");
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->text(), "Прокатайте карту гостя");
  EXPECT_TRUE(widget->wordWrap());
  EXPECT_EQ(label->Parent(), form);
  // Deleting the label removes it from its parent, leaving the two buttons.
  delete label;
  EXPECT_EQ(form->ControlCount(), 2);
}

}  // namespace
