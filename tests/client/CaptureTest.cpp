// The card reader capture of the kiosk window, driven with key events as a reader and a person
// type them. Lookups are recorded instead of sent.
#include <QElapsedTimer>
#include <QKeyEvent>
#include <chrono>

#include "KioskFixture.h"
#include "TestDisplay.h"
#include "TestProcess.h"
#include "Windows.h"

namespace kiosk_test {
namespace {

class CaptureTest : public TKioskTest<TRecordingForm> {
 protected:
  void SetUp() override {
    TKioskTest::SetUp();
    // On an X display replayed keys go through XTest and the display's input stream; offscreen
    // they are posted to the focused widget.
    const TKeystrokeBackend backend = QGuiApplication::platformName() == "xcb"
                                          ? TKeystrokeBackend::kbX11
                                          : TKeystrokeBackend::kbWidget;
    SetKeystrokeBackend(backend);
    ASSERT_EQ(ActiveKeystrokeBackend(), backend);
  }
  void TearDown() override {
    TKioskTest::TearDown();
    SetKeystrokeBackend(TKeystrokeBackend::kbAutomatic);
  }

  // What a reader sends: the characters and Enter, all within one scan interval.
  void Swipe(const char* track) { Type(FEditor, QString::fromUtf8(track) + u'\r'); }

  // Waits until no burst is open any more (capture on, timer stopped).
  bool WaitBurstHandled() {
    return QTest::qWaitFor([this] { return !FForm->Timer1->Enabled(); }, kWaitMs);
  }
};

TEST_F(CaptureTest, CardBurstSendsOneLookupWithTheCardText) {
  auto& form = CreateShownForm();
  Swipe(";456=78?");
  EXPECT_TRUE(form.Cards.empty()) << "nothing is sent before the scan interval has passed";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Cards.empty(); }, kWaitMs));
  ASSERT_TRUE(WaitBurstHandled());
  QTest::qWait(0);
  EXPECT_EQ(form.Cards, std::vector<std::string>{"456=78"});
  EXPECT_EQ(FEditor->text(), "") << "the card's characters reach no control";
}

TEST_F(CaptureTest, TypedLettersWithinOneIntervalAreReplayedInOrder) {
  auto& form = CreateShownForm();
  Type(FEditor, "ab");
  EXPECT_EQ(FEditor->text(), "") << "captured first";
  ASSERT_TRUE(QTest::qWaitFor([&] { return FEditor->text() == "ab"; }, kWaitMs));
  EXPECT_TRUE(form.Cards.empty());
}

TEST_F(CaptureTest, ShiftedLetterIsReplayedWithoutShift) {
  auto& form = CreateShownForm();
  Type(FEditor, "A", Qt::ShiftModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FEditor->text().isEmpty(); }, kWaitMs));
  EXPECT_EQ(FEditor->text(), "a");
  EXPECT_TRUE(form.Cards.empty());
}

TEST_F(CaptureTest, LoneEnterIsReplayedAndSendsNothing) {
  auto& form = CreateShownForm();
  int returns = 0;
  QObject::connect(FEditor, &QLineEdit::returnPressed, [&] { ++returns; });
  Type(FEditor, "\r");
  EXPECT_EQ(returns, 0) << "captured first";
  ASSERT_TRUE(QTest::qWaitFor([&] { return returns == 1; }, kWaitMs));
  EXPECT_TRUE(form.Cards.empty());
}

TEST_F(CaptureTest, CharacterTheLayoutCannotTypeReachesNoControl) {
  auto& form = CreateShownForm();
  Type(FEditor, QString::fromUtf8("ж"));
  ASSERT_TRUE(WaitBurstHandled());
  // A key typed after it goes through: the "ж" had its turn before.
  Type(FEditor, "q");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FEditor->text().isEmpty(); }, kWaitMs));
  EXPECT_EQ(FEditor->text(), "q");
  EXPECT_TRUE(form.Cards.empty());
}

TEST_F(CaptureTest, SwipeDuringALookupBecomesTheNextBurst) {
  auto& form = CreateShownForm();
  // The second card arrives while the first lookup blocks the main thread: its keys wait in
  // the queue.
  form.DuringLookup = [&] {
    if (form.Cards.size() != 1)
      return;
    for (const QChar ch : QString(";999?\r")) {
      const int key = ch == u'\r' ? int{Qt::Key_Return} : int{ch.toUpper().unicode()};
      QCoreApplication::postEvent(FEditor,
                                  new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, ch));
      QCoreApplication::postEvent(FEditor,
                                  new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, ch));
    }
  };
  Swipe(";111?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.Cards.size() == 2; }, kWaitMs));
  EXPECT_EQ(form.Cards, (std::vector<std::string>{"111", "999"}));
  EXPECT_EQ(FEditor->text(), "");
}

TEST_F(CaptureTest, TwoSwipesWithinOneIntervalAreOneCard) {
  auto& form = CreateShownForm();
  Swipe(";111=22?");
  Swipe(";333=44?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Cards.empty(); }, kWaitMs));
  ASSERT_TRUE(WaitBurstHandled());
  EXPECT_EQ(form.Cards, std::vector<std::string>{"111=22?\r;333=44"});
}

TEST_F(CaptureTest, CaptureComesBackWhenALookupRaises) {
  auto& form = CreateShownForm();
  form.DuringLookup = [&] {
    if (form.Cards.size() == 1)
      throw Exception("lookup broke");
  };
  Swipe(";1?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FErrors.Messages.empty(); }, kWaitMs));
  EXPECT_EQ(FErrors.Messages, std::vector<std::string>{"lookup broke"});
  Swipe(";2?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.Cards.size() == 2; }, kWaitMs));
  EXPECT_EQ(form.Cards, (std::vector<std::string>{"1", "2"}));
  Type(FEditor, "z");
  ASSERT_TRUE(QTest::qWaitFor([&] { return FEditor->text() == "z"; }, kWaitMs))
      << "the buffer was emptied: the next burst is a burst of its own";
}

TEST_F(CaptureTest, FirstTickAfterStartChangesNothingVisible) {
  auto& form = CreateShownForm();
  ASSERT_TRUE(WaitBurstHandled()) << "the timer runs from the start and stops at its first tick";
  EXPECT_TRUE(form.Cards.empty());
  EXPECT_EQ(FEditor->text(), "");
  EXPECT_EQ(form.lblResult->Caption(), "Прокатайте карту гостя");
  Type(FEditor, "k");
  ASSERT_TRUE(QTest::qWaitFor([&] { return FEditor->text() == "k"; }, kWaitMs))
      << "capture is on after the first tick";
}

TEST_F(CaptureTest, ScanIntervalFromTheSettingsEndsBursts) {
  WriteFile(IniPath(), "[CARDREADER]\nSCANINTERVAL=30\n");
  auto& form = CreateShownForm();
  EXPECT_EQ(form.Timer1->Interval(), 30u);
  ASSERT_TRUE(WaitBurstHandled());
  Swipe(";5?");
  QElapsedTimer sinceLastKey;
  sinceLastKey.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Cards.empty(); }, kWaitMs));
  // Timers may fire a little early (5 % for coarse ones); never a whole interval.
  EXPECT_GE(sinceLastKey.elapsed(), 28);
  EXPECT_EQ(form.Cards, std::vector<std::string>{"5"});
}

// Records the text of every key press that reaches the widget itself, in order: what capture
// let through or played back.
class TKeysReached : public QObject {
 public:
  explicit TKeysReached(QWidget* widget) { widget->installEventFilter(this); }
  QString Text;

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::KeyPress)
      Text += static_cast<QKeyEvent*>(event)->text();
    return false;
  }
};

// Control characters are captured like any other character and played back in their place.
// Tab is the focus key: the window moves the focus with it and raises no key-press event for it,
// so it reaches the focused control at once and stays out of the card. Delete types U+007F here
// (no character on Windows): it passes at once as well.
TEST_F(CaptureTest, ControlCharactersInABurst) {
  struct TCase {
    const char* Name;
    std::string Typed;          // within one scan interval
    std::string ReachedAtOnce;  // keys the editor has received when the typing is over
    std::string ReachedInAll;   // ... once the burst has been handled
    std::string EditorText;     // the editor "xy" (cursor at its end) afterwards
    std::vector<std::string> Cards;
  };
  // "\u0001" is what Ctrl+A types, "\u007f" what Delete types.
  const TCase cases[] = {
      {"Ctrl+A within typing, replayed as the A key", "1\u00012", "", "1a2", "xy1a2", {}},
      {"Ctrl+A within a card stays in the card", ";1\u00012?\r", "", "", "xy", {"1\u00012"}},
      {"Backspace alone is replayed", "\b", "", "\b", "x", {}},
      {"Escape alone is replayed", "\x1b", "", "\x1b", "xy", {}},
      {"Backspace keeps its place in the burst", "ab\b", "", "ab\b", "xya", {}},
      {"Tab moves the focus and stays out of a card", ";12\t34?\r", "\t", "\t", "xy", {"1234"}},
      {"Delete never joins a burst", ";1\u007f2?\r", "\u007f", "\u007f", "xy", {"12"}},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto& form = CreateShownForm();
    ASSERT_TRUE(WaitBurstHandled());
    FEditor->setText("xy");
    const TKeysReached reached(FEditor);
    Type(FEditor, QString::fromStdString(c.Typed));
    EXPECT_EQ(reached.Text.toStdString(), c.ReachedAtOnce);
    const bool settled = QTest::qWaitFor(
        [&] { return !form.Timer1->Enabled() && reached.Text.toStdString() == c.ReachedInAll; },
        kWaitMs);
    EXPECT_EQ(reached.Text.toStdString(), c.ReachedInAll);
    EXPECT_TRUE(settled) << "the burst was not handled";
    EXPECT_EQ(FEditor->text().toStdString(), c.EditorText);
    EXPECT_EQ(form.Cards, c.Cards);
    delete FForm;
    FForm = nullptr;
  }
}

// The timer's end of a burst measured from just before the burst's last key. A coarse timer of
// 300 ms may fire up to 15 ms early, at the hundredth of a second it rounds to: each burst is
// started where the rounding goes down, 20 to 40 ms past a whole tenth of a second.
TEST_F(CaptureTest, BurstEndsNoEarlierThanOneIntervalAfterItsLastKey) {
  WriteFile(IniPath(), "[CARDREADER]\nSCANINTERVAL=300\n");
  auto& form = CreateShownForm();
  QElapsedTimer sinceLastKey;
  std::vector<qint64> ends;
  form.DuringLookup = [&] { ends.push_back(sinceLastKey.nsecsElapsed()); };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitBurstHandled());
    Type(FEditor, ";5?");
    for (;;) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 100;
      if (phase >= 20 && phase <= 40)
        break;
    }
    sinceLastKey.start();
    Type(FEditor, "\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ends.size() == std::size_t(round) + 1; }, kWaitMs));
  }
  for (const qint64 end : ends)
    EXPECT_GE(end, 300'000'000) << "the burst ended " << end / 1000 << " us after its last key";
  EXPECT_EQ(form.Cards, (std::vector<std::string>{"5", "5", "5"}));
}

// Capture on a real X display with the keys of a real keyboard (XTest): the display's own
// layout, timing and key translation.
class CaptureOnDisplayTest : public CaptureTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb")
      GTEST_SKIP() << "needs an X display";
    CaptureTest::SetUp();
    ASSERT_TRUE(FDisplay.IsOpen());
  }
  void TearDown() override {
    if (FLayoutChanged)
      SwitchLayout("us", "zy", "zy");
    CaptureTest::TearDown();
  }

  // Swipes a card through XTest and returns the card text the window takes from it.
  std::string SwipeOnDisplay(const std::string& track) {
    const std::size_t before = FForm->Cards.size();
    FDisplay.Type(track + "\r");
    if (!QTest::qWaitFor([&] { return FForm->Cards.size() > before; }, kWaitMs))
      return {};
    WaitBurstHandled();
    return FForm->Cards.back();
  }

  // Gives the display another keyboard layout and waits until the window reads keys with it:
  // a card of the probe's keys comes in as expected.
  void SwitchLayout(const std::string& layout, const std::string& probe,
                    const std::string& expected) {
    testsupport::ChildProcess setxkbmap({"/usr/bin/setxkbmap", layout});
    ASSERT_EQ(setxkbmap.WaitForExit(std::chrono::seconds(60)), 0) << "setxkbmap " << layout;
    FLayoutChanged = layout != "us";
    ASSERT_TRUE(testsupport::PollUntil([&] { return SwipeOnDisplay(probe) == expected; }))
        << "the window does not read keys with the layout " << layout;
  }

  testsupport::XDisplay FDisplay;
  bool FLayoutChanged = false;
};

TEST_F(CaptureOnDisplayTest, DeleteDoesNotJoinASwipe) {
  auto& form = CreateShownForm();
  ASSERT_TRUE(WaitBurstHandled());
  FEditor->setText("Z");
  FEditor->setCursorPosition(0);
  EXPECT_EQ(SwipeOnDisplay(";1\x7f"
                           "2?"),
            "12");
  EXPECT_EQ(FEditor->text(), "") << "Delete reached the editor";
  EXPECT_EQ(form.Cards.size(), 1u);
}

// "@" on a German keyboard is AltGr with Q: typed slowly it is replayed as the Q key, without
// AltGr.
TEST_F(CaptureOnDisplayTest, SlowlyTypedAltGrCharacterIsReplayedAsItsKey) {
  auto& form = CreateShownForm();
  ASSERT_TRUE(WaitBurstHandled());
  SwitchLayout("de", "@@", "@@");
  const std::size_t cards = form.Cards.size();
  FDisplay.Type("@");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FEditor->text().isEmpty(); }, kWaitMs))
      << "the character was dropped";
  EXPECT_EQ(FEditor->text(), "q");
  EXPECT_EQ(form.Cards.size(), cards);
}

}  // namespace
}  // namespace kiosk_test
