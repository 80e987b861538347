// The card reader capture of the kiosk window, driven with key events as a reader and a person
// type them. Lookups are recorded instead of sent.
#include <QElapsedTimer>
#include <QKeyEvent>

#include "KioskFixture.h"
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

}  // namespace
}  // namespace kiosk_test
