// The real TarnwellServer in a program folder of its own, without any display: installed and
// uninstalled into a unit folder of the test, started from a prompt, and run under a service
// manager played by the test through its own notification socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "FirebirdTestSupport.h"
#include "ServerPorts.h"
#include "TestFolders.h"
#include "TestProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;

namespace {

constexpr auto kPatience = 60s;

// No display: what a prompt over ssh or a system service sees. A service manager is there only
// with its notification socket.
std::vector<std::string> HeadlessEnvironment(const std::string& notifySocket = "",
                                             const std::string& unitFolder = "") {
  return {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "NOTIFY_SOCKET=" + notifySocket,
          "TARNWELL_SYSTEMD_UNIT_DIR=" + unitFolder};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int ExitCode(const std::optional<int>& status) {
  if (!status.has_value())
    return -1000;  // still running
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

// A display name that no X server answers: one whose server has ended.
std::string DeadDisplayName() {
  for (int number = 4000; number < 5000; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!fs::exists(socket) && !fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
      return ":" + std::to_string(number);
  }
  throw std::runtime_error("no free display number");
}

// Runs the program with the switches; standard error joins standard output, which the result
// holds with the exit code.
struct TRun {
  int ExitCode;
  std::string Output;
};
TRun RunProgram(const std::string& program, const std::vector<std::string>& switches,
                const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
  argv.insert(argv.end(), switches.begin(), switches.end());
  ChildProcess child(argv, ChildOptions{.Environment = environment, .CaptureOutput = true});
  const std::optional<int> status = child.WaitForExit(kPatience);
  return {ExitCode(status), child.Output()};
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  testsupport::TestProgramFolder Folder{TARNWELL_SERVICE_PROGRAM, "TarnwellServer"};
};

TEST_F(ServiceProgramTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  testsupport::TempDir units;
  const fs::path unit = fs::path(units.Path()) / "KVService.service";
  const fs::path wanted = fs::path(units.Path()) / "multi-user.target.wants" / "KVService.service";

  TRun run = RunProgram(Folder.Program(), {"/install"}, HeadlessEnvironment("", units.Path()));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("Information: Service installed successfully"), std::string::npos)
      << run.Output;
  const std::string text = ReadFile(unit);
  const std::string lines[] = {"Description=Pallwick Mobile Server", "Type=notify",
                               "ExecStart=\"" + Folder.Program() + "\"",
                               "WantedBy=multi-user.target"};
  for (const std::string& line : lines)
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(wanted)));
  // The data module was created, but nothing was prepared: no settings file.
  EXPECT_FALSE(fs::exists(Folder.File("Tarnwell.ini")));

  // A second installation fails and says why; no success follows.
  run =
      RunProgram(Folder.Program(), {"-INSTALL", "-SILENT"}, HeadlessEnvironment("", units.Path()));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("Error: Service \"Pallwick Mobile Server\" failed to install with "
                            "error: \"System Error.  Code: 1073.\r\nThe specified service "
                            "already exists\""),
            std::string::npos)
      << run.Output;
  EXPECT_EQ(run.Output.find("successfully"), std::string::npos) << run.Output;

  run = RunProgram(Folder.Program(), {"-uninstall", "/SILENT"},
                   HeadlessEnvironment("", units.Path()));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(run.Output.find("Service"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  EXPECT_FALSE(fs::exists(Folder.File("Tarnwell.ini")));
}

// An administrator's mistake: installing as a user who may not write the unit folder. The
// control manager does not open; the system error goes to the last-resort handler, and a script
// sees exit code 1.
TEST_F(ServiceProgramTest, InstallWithoutTheRightToWriteUnitsEndsWithExitCode1) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the program as another user";
  testsupport::TempDir units;
  // The unprivileged user reaches the program and the unit folder, but may write neither.
  for (const std::string& folder : {Folder.Path(), units.Path()})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const TRun run = RunProgram("/usr/bin/setpriv",
                              {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               Folder.Program(), "-INSTALL", "-SILENT"},
                              HeadlessEnvironment("", units.Path()));
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_NE(run.Output.find("Code: 5."), std::string::npos) << run.Output;
  EXPECT_TRUE(fs::is_empty(units.Path()));
}

// DISPLAY still names an X server that has gone: no display is there, and the result of the
// installation goes to standard error.
TEST_F(ServiceProgramTest, InstallWithAStaleDisplayReportsOnStandardError) {
  testsupport::TempDir units;
  std::vector<std::string> environment = HeadlessEnvironment("", units.Path());
  for (std::string& variable : environment)
    if (variable == "DISPLAY=")
      variable += DeadDisplayName();
  const TRun run = RunProgram(Folder.Program(), {"-INSTALL"}, environment);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("Information: Service installed successfully"), std::string::npos)
      << run.Output;
  EXPECT_TRUE(fs::exists(fs::path(units.Path()) / "KVService.service"));
}

// The notification socket of a service manager, owned by the test.
class NotifySocket {
 public:
  NotifySocket() : FPath((fs::path(FDir.Path()) / "notify").string()) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FPath.copy(address.sun_path, sizeof address.sun_path - 1);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notification socket");
  }
  ~NotifySocket() { close(FSocket); }
  const std::string& Path() const { return FPath; }

  // Reads notifications until one holds the line; false when none came in time.
  bool Await(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd ready{FSocket, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[4096];
      const ssize_t size = recv(FSocket, buffer, sizeof buffer, 0);
      if (size <= 0)
        continue;
      const std::string message(buffer, static_cast<std::size_t>(size));
      Received.push_back(message);
      std::istringstream lines(message);
      for (std::string each; std::getline(lines, each);)
        if (each == line)
          return true;
    }
  }

  std::vector<std::string> Received;

 private:
  testsupport::TempDir FDir;
  std::string FPath;
  int FSocket = -1;
};

// Parameter: the stop signal (SIGTERM from the service manager, SIGINT from the terminal).
class ServiceStopSignalTest : public ServiceProgramTest,
                              public ::testing::WithParamInterface<int> {};

// The database is on the test run's Firebird server: the embedded engine's own threads would
// still be ending while the sanitizer build checks for leaks at the program's exit.
TEST_P(ServiceStopSignalTest, ServesUnderTheServiceManagerUntilItIsStopped) {
  const std::optional<testsupport::ServerEndpoint> firebird = testsupport::SharedServer();
  ASSERT_TRUE(firebird.has_value()) << "the Firebird server stage of scripts/test did not run";
  testsupport::TestDatabaseCopy database(firebird->DataDir);
  std::unique_ptr<NotifySocket> manager;
  std::unique_ptr<ChildProcess> server;
  const std::vector<int> ports = testsupport::StartOnServerPorts(2, [&](const std::vector<int>& p) {
    server.reset();
    Folder.WriteFile(
        "Tarnwell.ini",
        "[Connection]\nDBName=" + firebird->DatabaseName(database.Path()) +
            "\n[ConnectionParams]\nuser_name=" + firebird->User +
            "\npassword=" + firebird->Password +
            "\nsql_role_name=NONE\nlc_ctype=WIN1251\n[Transport]\nIP=127.0.0.1\nPort=" +
            std::to_string(p[0]) +
            "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=" + std::to_string(p[1]) + "\n");
    manager = std::make_unique<NotifySocket>();
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{Folder.Program()},
        ChildOptions{.Environment = HeadlessEnvironment(manager->Path())});
    if (!testsupport::AwaitListening(*server, p, kPatience))
      throw std::runtime_error("the service does not listen on its ports");
  });
  const int port = ports[0];
  const int loadBalancingPort = ports[1];
  ASSERT_TRUE(manager->Await("READY=1")) << ::testing::PrintToString(manager->Received);

  // The main transport speaks "STANDARD", the load-balancing one "ZIPPED".
  for (const auto& [endpoint, format] :
       {std::pair{port, "STANDARD"}, {loadBalancingPort, "ZIPPED"}}) {
    core_test::Client client(endpoint, format);
    EXPECT_EQ(client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)}).AsString(),
              "OK")
        << format;
    EXPECT_EQ(client.ResultTable().Records.size(), 1u) << format;
  }
  // The settings in force were written back when the service started.
  EXPECT_NE(ReadFile(Folder.File("Tarnwell.ini")).find("[Server]"), std::string::npos);

  server->Signal(GetParam());
  EXPECT_TRUE(manager->Await("STOPPING=1")) << ::testing::PrintToString(manager->Received);
  EXPECT_TRUE(manager->Await("STATUS=Stopped")) << ::testing::PrintToString(manager->Received);
  EXPECT_EQ(ExitCode(server->WaitForExit(kPatience)), 0);
  EXPECT_FALSE(testsupport::AcceptsOnLoopback(port));
  EXPECT_FALSE(testsupport::AcceptsOnLoopback(loadBalancingPort));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ServiceStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST_F(ServiceProgramTest, StartedFromAPromptTheProgramEndsWithoutServing) {
  const TRun run = RunProgram(Folder.Program(), {"-SILENT"}, HeadlessEnvironment());
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  // The failed connection goes to the event log, not to the prompt; nothing was prepared.
  EXPECT_EQ(run.Output.find("Service"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(Folder.File("Tarnwell.ini")));
}

}  // namespace
