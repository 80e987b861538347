// The real TarnwellApplication asked to stop by a signal after it attached its embedded database
// and served a lookup: it ends in order, the window and then the data module with all its
// components, and its ports close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "DesktopProgramFolder.h"
#include "FirebirdTestSupport.h"
#include "ServerPorts.h"
#include "TestDisplay.h"
#include "TestFolders.h"

using namespace std::chrono_literals;
using testsupport::AcceptsOnLoopback;
using testsupport::ChildProcess;
using testsupport::PollUntil;
using testsupport::VirtualDisplay;

namespace {

// The program in a folder of its own with a fresh copy of the venue's database, opened embedded,
// run on the display: its start button pressed once the window is painted, and both transports
// listening on loopback ports of their own (new ones when another process held one).
class ServingProgram {
 public:
  explicit ServingProgram(VirtualDisplay& display) {
    const std::vector<int> ports =
        testsupport::StartOnServerPorts(2, [&](const std::vector<int>& p) { Start(display, p); });
    MainPort = ports[0];
    LoadBalancingPort = ports[1];
  }

  ChildProcess& Program() { return *FProgram; }
  int MainPort = 0;
  int LoadBalancingPort = 0;

 private:
  void Start(VirtualDisplay& display, const std::vector<int>& ports) {
    FProgram.reset();  // a program of an earlier try ends before its folder goes
    FFolder = std::make_unique<DesktopProgramFolder>(
        "[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(ports[0]) +
        "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=" + std::to_string(ports[1]) + "\n");
    FProgram = std::make_unique<ChildProcess>(
        std::vector<std::string>{FFolder->Program()},
        testsupport::ChildOptions{
            .Environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}});
    const unsigned long window = AwaitServerWindow(display, *FProgram);
    if (window == 0)
      throw std::runtime_error("the window did not open");
    if (PressStartWhenPainted(display, window).isNull())
      throw std::runtime_error("the window was never painted");
    if (!testsupport::AwaitListening(*FProgram, ports))
      throw std::runtime_error("the program does not listen on its ports");
  }

  std::unique_ptr<DesktopProgramFolder> FFolder;
  std::unique_ptr<ChildProcess> FProgram;
};

// Looks the VIP guest up on the main port; the lookup's result set goes to result.
void LookUp(const ServingProgram& server, TBytes& result) {
  core_test::Client kiosk(server.MainPort, "ZIPPED");
  EXPECT_EQ(kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)}).AsString(),
            "OK");
  result = kiosk.ResultBytes();
}

// Parameter: the stop signal (SIGTERM from kill or a service manager, SIGINT from the terminal).
class DesktopProgramEndTest : public ::testing::TestWithParam<int> {};

TEST_P(DesktopProgramEndTest, StopSignalWhileServingEndsTheProgramInOrder) {
  VirtualDisplay display;
  ServingProgram server(display);
  ChildProcess& program = server.Program();

  TBytes result;
  ASSERT_NO_FATAL_FAILURE(LookUp(server, result));
  EXPECT_FALSE(result.empty());

  program.Signal(GetParam());
  const std::optional<int> status = program.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(AcceptsOnLoopback(server.MainPort));
  EXPECT_FALSE(AcceptsOnLoopback(server.LoadBalancingPort));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, DesktopProgramEndTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

// The database is missing: the preparation fails and its error box waits for OK. A stop signal
// closes the box and ends the program in order, without its window ever showing.
TEST_P(DesktopProgramEndTest, StopSignalWhileThePreparationErrorBoxIsOpenEndsTheProgram) {
  testsupport::TestProgramFolder folder(TARNWELL_DESKTOP_PROGRAM, "TarnwellApplication");
  folder.WriteFile(
      "Tarnwell.ini",
      "[Connection]\nDBName=" + folder.File("missing.fdb") +
          "\n[Transport]\nPort=" + std::to_string(testsupport::ServerPort()) +
          "\n[LoadBalancingTransport]\nPort=" + std::to_string(testsupport::ServerPort()) + "\n");
  VirtualDisplay display;
  ChildProcess program({folder.Program()},
                       {.Environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}});

  unsigned long box = 0;
  PollUntil([&] {
    box = display.FindWindow("Korvane Server");
    return box != 0 || !program.Running();
  });
  ASSERT_NE(box, 0ul) << "the error box did not open";

  program.Signal(GetParam());
  const std::optional<int> status = program.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A session's log-off or a system shutdown: the desktop server, serving with its embedded
// database, and a kiosk get SIGTERM while the X server ends at the same moment. Whichever comes
// first, the signal or the loss of the display, each program ends, and the server's ports close.
// Repeated, as the order of the two differs from run to run.
TEST(DesktopProgramEndWithDisplayTest, StopSignalWhileTheXServerEndsEndsBothPrograms) {
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    VirtualDisplay display;
    ServingProgram serving(display);
    ChildProcess& server = serving.Program();
    testsupport::TestProgramFolder kioskFolder(TARNWELL_KIOSK_PROGRAM, "LunaroVipcustomerInfo");
    kioskFolder.WriteFile(
        "LunaroVipcustomerInfo.ini",
        "[HOST]\nIP=127.0.0.1\nPORT=" + std::to_string(serving.LoadBalancingPort) + "\n");
    ChildProcess kiosk({kioskFolder.Program()},
                       {.Environment = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}});

    TBytes result;
    ASSERT_NO_FATAL_FAILURE(LookUp(serving, result));
    ASSERT_TRUE(PollUntil([&] { return display.FindWindow("Карточка гостя") != 0; }))
        << "the kiosk window did not open";

    display.EndServer();
    server.Signal(SIGTERM);
    kiosk.Signal(SIGTERM);

    // A program spinning in its end never gets there. One ending in order takes well under a
    // second, but a sanitizer build then checks for leaks and reads the debug information of
    // every library to name what it finds, which on a loaded machine has taken over 10 s.
    for (ChildProcess* program : {&server, &kiosk}) {
      const std::optional<int> status = program->WaitForExit(60s);
      ASSERT_TRUE(status.has_value())
          << (program == &server ? "server" : "kiosk") << " did not end";
      EXPECT_FALSE(WIFSIGNALED(*status) && WTERMSIG(*status) != SIGTERM)
          << (program == &server ? "server" : "kiosk") << " ended by signal " << WTERMSIG(*status);
    }
    EXPECT_FALSE(AcceptsOnLoopback(serving.MainPort));
    EXPECT_FALSE(AcceptsOnLoopback(serving.LoadBalancingPort));
  }
}

}  // namespace
