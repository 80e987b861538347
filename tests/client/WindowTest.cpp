// The kiosk window as people meet it: under a window manager (openbox) with a taskbar-like strip
// reserved at the screen's bottom, on a real X display. The window's frame fills the work area,
// centred, and the captions show whole.
#include <signal.h>

#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <memory>

#include "KioskFixture.h"
#include "TestDisplay.h"
#include "TestProcess.h"

namespace kiosk_test {
namespace {

using namespace std::chrono_literals;

constexpr int kStrip = 40;
constexpr auto kLimit = 60s;

// openbox on the test's display, with a dock window that reserves a strip at the bottom. Stays
// for every test of the program: a window manager is started once.
struct TWindowManager {
  testsupport::XDisplay Display;
  std::unique_ptr<testsupport::ChildProcess> Openbox;
};
TWindowManager* gManager = nullptr;

// Lets the event loop run until the condition holds or the limit has passed.
bool WaitWithEvents(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, static_cast<int>(std::chrono::milliseconds(kLimit).count()));
}

class WindowTest : public TKioskTest<TKioskForm> {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb")
      return;
    gManager = new TWindowManager;
    gManager->Openbox = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
    testsupport::PollUntil([] { return gManager->Display.HasWindowManager(); }, kLimit);
    if (gManager->Display.ReserveBottomStrip(kStrip) == 0)
      return;  // SetUp tells
    // The program learns the work area from the window manager's announcement.
    WaitWithEvents([] {
      const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
      return !gManager->Display.WorkArea().isEmpty() && area == gManager->Display.WorkArea() &&
             area.height() < QGuiApplication::primaryScreen()->geometry().height();
    });
  }
  static void TearDownTestSuite() {
    if (gManager == nullptr)
      return;
    gManager->Openbox->Signal(SIGTERM);
    gManager->Openbox->WaitForExit(kLimit);
    delete gManager;
    gManager = nullptr;
  }

  void SetUp() override {
    if (gManager == nullptr)
      GTEST_SKIP() << "needs an X display";
    TKioskTest::SetUp();
    ASSERT_TRUE(gManager->Display.HasWindowManager()) << "openbox did not start";
    const QRect area = gManager->Display.WorkArea();
    ASSERT_EQ(area.height(), QGuiApplication::primaryScreen()->geometry().height() - kStrip)
        << "the strip is not reserved";
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), area);
  }

  // Shows the kiosk window as the program does and waits until the window manager has framed it.
  unsigned long ShowFramedWindow() {
    auto& form = CreateForm();
    form.Show();
    unsigned long window = 0;
    EXPECT_TRUE(testsupport::PollUntil(
        [&] {
          QCoreApplication::processEvents();
          window = gManager->Display.FindWindow("Карточка гостя");
          return window != 0 && gManager->Display.HasFrameExtents(window);
        },
        kLimit));
    return window;
  }
};

TEST_F(WindowTest, FrameFillsTheWorkAreaCentred) {
  const unsigned long window = ShowFramedWindow();
  ASSERT_NE(window, 0u);
  const QRect area = gManager->Display.WorkArea();
  QRect frame;
  WaitWithEvents([&] {
    frame = gManager->Display.FrameRect(window);
    return frame == area;
  });
  EXPECT_TRUE(area.contains(frame))
      << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
      << "; work area " << area.x() << "," << area.y() << " " << area.width() << "x"
      << area.height();
  EXPECT_EQ(frame.left() - area.left(), area.right() - frame.right()) << "centred across";
  EXPECT_EQ(frame.top() - area.top(), area.bottom() - frame.bottom()) << "centred down";
  EXPECT_EQ(frame.size(), area.size()) << "the outer size is the work area's";
  EXPECT_GT(frame.height(), gManager->Display.ClientRect(window).height())
      << "the frame has a title bar";
}

// The caption's ink in a picture of the button: the columns with dark pixels.
struct TInk {
  int Left = -1;
  int Right = -1;
};
TInk InkColumns(const QImage& button) {
  TInk ink;
  // The button's own border and rounded corners stay out of the search.
  for (int x = 3; x < button.width() - 3; ++x)
    for (int y = 3; y < button.height() - 3; ++y)
      if (qGray(button.pixel(x, y)) < 96) {
        if (ink.Left < 0)
          ink.Left = x;
        ink.Right = x;
        break;
      }
  return ink;
}

TEST_F(WindowTest, ClearButtonIsAsWideAsItsCaptionNeedsAndShowsItWhole) {
  const unsigned long window = ShowFramedWindow();
  ASSERT_NE(window, 0u);
  auto* button = qobject_cast<QPushButton*>(FForm->btnClear->Widget());
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(WaitWithEvents([&] { return button->isVisible() && button->width() > 0; }));
  const QFontMetrics metrics(button->font());
  const int captionWidth = metrics.horizontalAdvance(button->text());
  EXPECT_EQ(button->text(), "Отменить");
  const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
  EXPECT_GE(button->width(), captionWidth + margin)
      << "the caption and the style's margins (both sides together) fit the button";
  EXPECT_EQ(button->height(), 66) << "the height is the designed one";
  const auto leftInForm = [&](QWidget* widget) {
    return widget->mapTo(FForm->Widget(), QPoint()).x();
  };
  EXPECT_EQ(leftInForm(button), leftInForm(FForm->cxDBTextEdit2->Widget()))
      << "the button keeps its place at the left column's edge";

  // What the screen shows: the caption's ink lies inside the button, clear of both edges, and
  // is as wide as the caption.
  QImage picture;
  TInk ink;
  const bool painted = testsupport::PollUntil(
      [&] {
        QCoreApplication::processEvents();
        const QRect client = gManager->Display.ClientRect(window);
        const QPoint origin = client.topLeft() + button->mapTo(FForm->Widget(), QPoint());
        picture = gManager->Display.Screenshot().copy(QRect(origin, button->size()));
        ink = InkColumns(picture);
        return ink.Left >= 0;
      },
      kLimit);
  ASSERT_TRUE(painted) << "no caption on screen";
  QDir().mkpath(QString::fromUtf8(TARNWELL_ARTIFACTS));
  picture.save(QString::fromUtf8(TARNWELL_ARTIFACTS) + "/kiosk-clear-button.png");
  EXPECT_GT(ink.Left, 4) << "the caption touches the button's left edge";
  EXPECT_LT(ink.Right, picture.width() - 5) << "the caption touches the button's right edge";
  EXPECT_GE(ink.Right - ink.Left + 1, metrics.tightBoundingRect(button->text()).width() * 9 / 10)
      << "the caption shows whole";
}

TEST_F(WindowTest, StatusLabelBreaksAWordWiderThanItself) {
  const unsigned long window = ShowFramedWindow();
  ASSERT_NE(window, 0u);
  QWidget* label = FForm->lblResult->Widget();
  // A database message naming a procedure: one word wider than the label.
  const std::string word = "RESTAURANT_GETVIPCUSTOMERBYDATA_RESTAURANT_GETVIPCUSTOMERBYDATA";
  FForm->lblResult->SetCaption(word);
  const QFontMetrics metrics(label->font());
  const int wordWidth = metrics.horizontalAdvance(QString::fromStdString(word));
  ASSERT_TRUE(WaitWithEvents([&] { return label->isVisible() && label->width() > 0; }));
  ASSERT_GT(wordWidth, label->width()) << "the word must not fit on one line";
  const int lines = (wordWidth + label->width() - 1) / label->width();
  EXPECT_TRUE(WaitWithEvents([&] { return label->height() >= lines * metrics.lineSpacing(); }))
      << "the label is " << label->height() << " pixels high; " << lines << " lines of "
      << metrics.lineSpacing() << " need more";
  EXPECT_EQ(FForm->lblResult->Caption(), word) << "the caption itself is unchanged";
}

}  // namespace
}  // namespace kiosk_test
