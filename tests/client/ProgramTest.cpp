// The real kiosk program on an X display (a private Xvfb): a card typed with synthesized
// keystrokes is looked up at a guest server, and the guest with her photo appears on screen.
// The screenshot is kept as a test artifact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <chrono>
#include <optional>
#include <string>

#include "TestDisplay.h"
#include "TestFolders.h"
#include "TestProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr std::chrono::milliseconds kWait = 60s;

int CountPhotoPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      const QRgb pixel = image.pixel(x, y);
      count += qRed(pixel) > 230 && qGreen(pixel) < 30 && qBlue(pixel) > 230 ? 1 : 0;
    }
  return count;
}

// How the kiosk is ended once it showed the guest: its window closed (WM_DELETE_WINDOW, as a
// window manager's close box sends it), or SIGTERM (a service manager, the session's end).
enum class EndWay { CloseBox, Terminate };

class ProgramTest : public ::testing::TestWithParam<EndWay> {};

TEST_P(ProgramTest, SwipedCardShowsTheGuestWithPhotoAndTheProgramEndsInOrder) {
  testsupport::XDisplay display;
  if (!display.IsOpen())
    GTEST_SKIP() << "needs an X display";

  ChildProcess server({TARNWELL_GUEST_SERVER}, {.CaptureOutput = true, .PipeInput = true});
  const std::optional<std::string> port = server.AwaitLine("PORT ", kWait);
  ASSERT_TRUE(port.has_value());

  // The program reads the settings file beside itself: a copy of it in a folder of its own.
  testsupport::TestProgramFolder folder(TARNWELL_KIOSK_PROGRAM, "LunaroVipcustomerInfo");
  folder.WriteFile("LunaroVipcustomerInfo.ini", "[HOST]\nIP=127.0.0.1\nPORT=" + *port + "\n");

  ChildProcess kiosk({folder.Program()}, {.Environment = {"QT_QPA_PLATFORM=xcb"}});

  unsigned long window = 0;
  testsupport::PollUntil([&] { return (window = display.FindWindow("Карточка гостя")) != 0; },
                         kWait);
  ASSERT_NE(window, 0u) << "the kiosk window did not appear";
  display.Focus(window);

  display.Type(";456=78?\r");
  EXPECT_EQ(server.AwaitLine("CARD ", kWait), "456=78");

  QImage screen;
  testsupport::PollUntil(
      [&] {
        screen = display.Screenshot();
        return CountPhotoPixels(screen) >= 1000;
      },
      kWait);
  QDir().mkpath(QString::fromUtf8(TARNWELL_ARTIFACTS));
  const QString artifact = QString::fromUtf8(TARNWELL_ARTIFACTS) + "/kiosk-guest.png";
  screen.save(artifact);
  EXPECT_GE(CountPhotoPixels(screen), 1000) << "no photo on screen; see " << artifact.toStdString();

  if (GetParam() == EndWay::CloseBox)
    display.RequestClose(window);
  else
    kiosk.Signal(SIGTERM);
  const std::optional<int> status = kiosk.WaitForExit(kWait);
  ASSERT_TRUE(status.has_value()) << "the kiosk did not end";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
  server.CloseInput();
  EXPECT_TRUE(server.WaitForExit(kWait).has_value());
}

INSTANTIATE_TEST_SUITE_P(EndWays, ProgramTest,
                         ::testing::Values(EndWay::CloseBox, EndWay::Terminate),
                         [](const auto& info) {
                           return info.param == EndWay::CloseBox ? "WindowClosed" : "Sigterm";
                         });

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
