// Real keystrokes on an X display: the test runs in a private Xvfb with its default US layout.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "Windows.h"

namespace {

constexpr int kWaitMs = 5000;

class X11KeystrokesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The X backend applies only when Qt runs on the xcb platform. Otherwise the test is skipped,
    // not failed.
    if (QGuiApplication::platformName() != "xcb")
      GTEST_SKIP() << "needs an X display";
    SetKeystrokeBackend(TKeystrokeBackend::kbAutomatic);
    FEdit.show();
    FEdit.activateWindow();
    FEdit.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&FEdit, kWaitMs));
  }

  static void Replay(char16_t ch) {
    // Only the low byte is replayed, with no Shift press, so each character types its unshifted
    // key.
    const auto vk = static_cast<BYTE>(VkKeyScanW(ch) & 0xFF);
    keybd_event(vk, 0, 0, 0);
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
    QCoreApplication::processEvents();
  }

  QLineEdit FEdit;
};

TEST_F(X11KeystrokesTest, AutomaticBackendIsXTest) {
  EXPECT_EQ(ActiveKeystrokeBackend(), TKeystrokeBackend::kbX11);
}

TEST_F(X11KeystrokesTest, ScanFindsTheKeyCodeAndShiftOfTheCurrentLayout) {
  const SHORT lower = VkKeyScanW(u'a');
  const SHORT upper = VkKeyScanW(u'A');
  ASSERT_NE(lower, -1);
  EXPECT_EQ(lower & 0xFF00, 0);
  // On X the same encoding applies: 'A' is the key code of 'a' with the Shift bit 0x100 set.
  EXPECT_EQ(upper, lower | 0x100) << "the same key with Shift";
  EXPECT_EQ(VkKeyScanW(u'?') & 0xFF00, 0x100);
  EXPECT_EQ(VkKeyScanW(u'?') & 0xFF, VkKeyScanW(u'/') & 0xFF);
  EXPECT_NE(VkKeyScanW(u'\r'), -1);
  EXPECT_EQ(VkKeyScanW(0x01), lower | 0x200) << "Ctrl+A";
  EXPECT_EQ(VkKeyScanW(u'ж'), -1) << "not in the US layout";
}

TEST_F(X11KeystrokesTest, InjectedKeysReachTheFocusedWidgetUnshifted) {
  for (char16_t ch : {u'a', u'B', u'?', u'5'})
    Replay(ch);
  EXPECT_EQ(FEdit.text(), "ab/5");
}

TEST_F(X11KeystrokesTest, KeyThatTypesNothingReachesNoWidget) {
  // 'ж' scans to -1, whose low byte is 255. That key types nothing, so only the 'x' replayed after
  // it appears.
  Replay(u'ж');
  Replay(u'x');
  EXPECT_EQ(FEdit.text(), "x");
}

}  // namespace
