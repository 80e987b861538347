/*
 * Tests the widget keystroke backend. VkKeyScanW maps a character to its US-layout virtual key,
 * with the shift state in the high byte. keybd_event queues key presses that reach the focused Qt
 * widget only when the event loop runs. SetUp forces the widget backend, and TearDown returns to
 * automatic selection so other tests are unaffected.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "Windows.h"

namespace {

constexpr int kWaitMs = 5000;

struct TScanCase {
  char16_t ch;
  SHORT expected;
};

class WidgetKeystrokesTest : public testing::Test {
 protected:
  void SetUp() override { SetKeystrokeBackend(TKeystrokeBackend::kbWidget); }
  void TearDown() override { SetKeystrokeBackend(TKeystrokeBackend::kbAutomatic); }

  // A shown, active line edit with the keyboard focus.
  void ShowFocusedEdit() {
    FEdit.show();
    FEdit.activateWindow();
    FEdit.setFocus();
    // Waiting for activation makes sure injected keys have a focused target. Without it the
    // presses could be dropped before the window is shown.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&FEdit, kWaitMs));
    ASSERT_EQ(QApplication::focusWidget(), &FEdit);
  }

  static void Press(BYTE vk) {
    keybd_event(vk, 0, 0, 0);
    // Each press is a key-down followed by a key-up with no modifier, so a Shift bit from
    // VkKeyScanW is never applied.
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  }

  QLineEdit FEdit;
};

TEST_F(WidgetKeystrokesTest, ScanGivesTheUsLayoutKeyAndShiftState) {
  EXPECT_EQ(ActiveKeystrokeBackend(), TKeystrokeBackend::kbWidget);
  // The high byte is 1 for Shift and 2 for Ctrl. For example, '!' gives 0x131, which is Shift plus
  // the '1' key 0x31, and control code 0x01 gives 0x241, Ctrl plus 'A'. Characters outside the
  // layout give -1.
  const TScanCase cases[] = {
      {u'a', 0x41},  {u'A', 0x141}, {u'z', 0x5A},  {u'1', 0x31}, {u'!', 0x131}, {u'(', 0x139},
      {u';', 0xBA},  {u':', 0x1BA}, {u'?', 0x1BF}, {u',', 0xBC}, {u'=', 0xBB},  {u' ', 0x20},
      {u'\r', 0x0D}, {u'\t', 0x09}, {u'\b', 0x08}, {0x1B, 0x1B}, {0x01, 0x241}, {0x1A, 0x25A},
      {u'ж', -1},    {u'Ж', -1},    {0, -1},       {u'€', -1},
  };
  for (const TScanCase& c : cases)
    EXPECT_EQ(VkKeyScanW(c.ch), c.expected) << "character " << int(c.ch);
}

TEST_F(WidgetKeystrokesTest, KeyReachesTheFocusedWidgetWhenTheLoopRuns) {
  ShowFocusedEdit();
  Press(static_cast<BYTE>(VkKeyScanW(u'a')));
  EXPECT_EQ(FEdit.text(), "") << "injected keys wait in the queue";
  QCoreApplication::processEvents();
  EXPECT_EQ(FEdit.text(), "a");
}

TEST_F(WidgetKeystrokesTest, ReplayedKeyTypesItsUnshiftedCharacter) {
  ShowFocusedEdit();
  for (char16_t ch : {u'A', u'?', u':', u'7'})
    Press(static_cast<BYTE>(VkKeyScanW(ch) & 0xFF));
  QCoreApplication::processEvents();
  EXPECT_EQ(FEdit.text(), "a/;7");
}

TEST_F(WidgetKeystrokesTest, KeyThatTypesNothingReachesNoWidget) {
  ShowFocusedEdit();
  Press(static_cast<BYTE>(VkKeyScanW(u'ж') & 0xFF));  // -1: the virtual key 255
  Press(0x07);                                        // no key of the layout
  QCoreApplication::processEvents();
  EXPECT_EQ(FEdit.text(), "");
  // The space key proves the widget accepts keys at all, so the empty text above comes from the
  // keys themselves.
  Press(VK_SPACE);
  QCoreApplication::processEvents();
  EXPECT_EQ(FEdit.text(), " ") << "the widget takes keys at all";
}

TEST_F(WidgetKeystrokesTest, EnterReachesTheWidget) {
  ShowFocusedEdit();
  int returns = 0;
  // Enter is checked through the returnPressed signal, because it adds no text to the line edit.
  QObject::connect(&FEdit, &QLineEdit::returnPressed, [&] { ++returns; });
  Press(VK_RETURN);
  QCoreApplication::processEvents();
  EXPECT_EQ(returns, 1);
}

}  // namespace
