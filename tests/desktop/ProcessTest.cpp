// The real TarnwellApplication in a program folder of its own, on a virtual X display: started,
// its start button clicked with synthesized input, a kiosk-like client served on both default
// ports, closed while serving.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "CoreTestSupport.h"
#include "DesktopProgramFolder.h"
#include "FileBytes.h"
#include "FirebirdTestSupport.h"
#include "TestDisplay.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AcceptsOnLoopback;
using testsupport::ChildProcess;
using testsupport::PollUntil;
using testsupport::VirtualDisplay;

namespace {

using ProgramFolder = DesktopProgramFolder;

TEST(DesktopProgramTest, ServesOnBothPortsAfterStartAndEndsWhenClosed) {
  ProgramFolder folder;
  VirtualDisplay display;
  // Switches of the service program mean nothing here.
  ChildProcess program({folder.Program(), "-INSTALL", "/UNINSTALL"},
                       {.Environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}});

  const unsigned long window = AwaitServerWindow(display, program);
  ASSERT_NE(window, 0ul) << "the window did not open";
  EXPECT_FALSE(AcceptsOnLoopback(3005));
  const QImage ready = PressStartWhenPainted(display, window);
  ASSERT_FALSE(ready.isNull()) << "the window was never painted";
  ASSERT_TRUE(PollUntil([] { return AcceptsOnLoopback(3005) && AcceptsOnLoopback(3000); }));

  for (int port : {3005, 3000}) {
    core_test::Client client(port, "ZIPPED");
    EXPECT_EQ(client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)}).AsString(),
              "OK")
        << "port " << port;
    EXPECT_FALSE(client.ResultBytes().empty());
  }

  const std::string settings = testsupport::ReadFileBytes(folder.SettingsFile()).value_or("");
  for (const char* section :
       {"[Connection]", "[Transport]", "[LoadBalancingTransport]", "[Server]", "[FileService]"})
    EXPECT_NE(settings.find(section), std::string::npos) << section << " in\n" << settings;

  // The buttons have changed places once the window shows the serving state.
  QImage screenshot;
  EXPECT_TRUE(PollUntil([&] {
    screenshot = display.Grab(window);
    return screenshot != ready;
  }));
  fs::create_directories(TARNWELL_ARTIFACTS_DIR);
  EXPECT_TRUE(screenshot.save(
      QString::fromStdString(std::string(TARNWELL_ARTIFACTS_DIR) + "/TarnwellApplication.png")));

  // Closing while serving ends the program: no question, exit code 0, the ports closed.
  display.RequestClose(window);
  const std::optional<int> status = program.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(AcceptsOnLoopback(3005));
}

}  // namespace
