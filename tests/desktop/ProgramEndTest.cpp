// The real TarnwellApplication asked to stop by a signal after it attached its embedded database
// and served a lookup: it ends in order, the window and then the data module with all its
// components, and its ports close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include "CoreTestSupport.h"
#include "DesktopProgramFolder.h"
#include "FirebirdTestSupport.h"
#include "TestDisplay.h"

using namespace std::chrono_literals;
using testsupport::AcceptsOnLoopback;
using testsupport::ChildProcess;
using testsupport::PollUntil;
using testsupport::VirtualDisplay;

namespace {

// The program in a folder of its own with a fresh copy of the venue's database, opened embedded,
// and both transports on loopback ports of their own.
class ProgramFolder {
 public:
  const std::string& Program() const { return FFolder.Program(); }

  const int MainPort = testsupport::FreeLoopbackPort();
  const int LoadBalancingPort = testsupport::FreeLoopbackPort();

 private:
  DesktopProgramFolder FFolder{
      "[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(MainPort) +
      "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=" + std::to_string(LoadBalancingPort) + "\n"};
};

// Parameter: the stop signal (SIGTERM from kill or a service manager, SIGINT from the terminal).
class DesktopProgramEndTest : public ::testing::TestWithParam<int> {};

TEST_P(DesktopProgramEndTest, StopSignalWhileServingEndsTheProgramInOrder) {
  ProgramFolder folder;
  VirtualDisplay display;
  ChildProcess program({folder.Program()},
                       {.Environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}});

  const unsigned long window = AwaitServerWindow(display, program);
  ASSERT_NE(window, 0ul) << "the window did not open";
  ASSERT_FALSE(PressStartWhenPainted(display, window).isNull()) << "the window was never painted";
  ASSERT_TRUE(PollUntil([&] {
    return AcceptsOnLoopback(folder.MainPort) && AcceptsOnLoopback(folder.LoadBalancingPort);
  }));

  {
    core_test::Client kiosk(folder.MainPort, "ZIPPED");
    EXPECT_EQ(kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)}).AsString(),
              "OK");
    EXPECT_FALSE(kiosk.ResultBytes().empty());
  }

  program.Signal(GetParam());
  const std::optional<int> status = program.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(AcceptsOnLoopback(folder.MainPort));
  EXPECT_FALSE(AcceptsOnLoopback(folder.LoadBalancingPort));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, DesktopProgramEndTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

}  // namespace
