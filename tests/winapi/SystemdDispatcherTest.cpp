// The systemd dispatcher for real, without systemd: the test plays systemd's part with its own
// notification socket, starts the service program and sends it SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime takes every signal itself and runs the program's handler later, at a
// point it deems safe; under load it was seen to lose a stop signal now and then (the handler
// never ran and nothing was left pending), which no other build does. Under it a stop signal
// that brought no stop is sent again after this spell; other builds send it once.
constexpr std::optional<std::chrono::seconds> kSignalAgainAfter = 10s;
#else
constexpr std::optional<std::chrono::seconds> kSignalAgainAfter;
#endif

// A folder of this test's own, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "svchost-XXXXXX").string();
    FPath = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

// The socket systemd would listen on for the service's notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : FPath(path.string()) {
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FPath.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(FFd); }
  const std::string& Path() const { return FPath; }

  // The next datagram; empty when none came before the deadline.
  std::string Receive(std::chrono::milliseconds wait = kWait) {
    pollfd fd{FFd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0)
      return {};
    char buffer[4096];
    const ssize_t size = recv(FFd, buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
  }

 private:
  std::string FPath;
  int FFd = -1;
};

// The service program, started with its standard input and output on pipes.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& args, const std::string& notifySocket) {
    int input[2];
    int output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::string(*variable).rfind("NOTIFY_SOCKET=", 0) != 0)
        environment.emplace_back(*variable);
    if (!notifySocket.empty())
      environment.push_back("NOTIFY_SOCKET=" + notifySocket);
    std::vector<char*> envp;
    for (std::string& variable : environment)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {TW_SERVICE_HOST};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, TW_SERVICE_HOST, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    FInput = input[1];
    FOutput = output[0];
  }
  ~ServiceProcess() {
    if (FPid > 0 && !FExited) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FInput);
    close(FOutput);
  }

  void Signal(int signal) { ASSERT_EQ(kill(FPid, signal), 0); }
  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(FInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the end of the program: its exit code and everything it printed.
  int Wait(std::string& printed) {
    char buffer[4096];
    ssize_t size;
    while ((size = read(FOutput, buffer, sizeof buffer)) > 0)
      printed.append(buffer, static_cast<std::size_t>(size));
    int status = 0;
    waitpid(FPid, &status, 0);
    FExited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t FPid = 0;
  bool FExited = false;
  int FInput = -1;
  int FOutput = -1;
};

class SystemdDispatcherTest : public testing::Test {
 protected:
  TempFolder FFolder;
  NotifySocket FSocket{FFolder.Path() / "notify"};
  fs::path FShutdownFlag = FFolder.Path() / "shutting-down";

  void ExpectStartedAndRunning() {
    EXPECT_EQ(FSocket.Receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(FSocket.Receive(), "STATUS=Running\nREADY=1\n");
  }
  // The stop the signal (sent before) asks for: its two reports.
  void ExpectStoppingAndStopped(ServiceProcess& service, int signal) {
    std::string report = FSocket.Receive(kSignalAgainAfter.value_or(kWait));
    if (report.empty() && kSignalAgainAfter) {
      service.Signal(signal);
      report = FSocket.Receive();
    }
    EXPECT_EQ(report, "STATUS=Stopping\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=2000000\n");
    EXPECT_EQ(FSocket.Receive(), "STATUS=Stopped\n");
  }
  // Starts the service program with the arguments after the shutdown flag, sends it the signal
  // once it runs, and expects the stop control through its handler and the program's end.
  void ExpectStoppedBy(int signal, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{FShutdownFlag.string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ServiceProcess service(arguments, FSocket.Path());
    ExpectStartedAndRunning();
    service.Signal(signal);
    ExpectStoppingAndStopped(service, signal);
    std::string printed;
    EXPECT_EQ(service.Wait(printed), 0);
    EXPECT_EQ(printed,
              "main 1 Probe on own thread\n"
              "control 1 on dispatcher thread\n"
              "dispatcher returned\n")
        << strsignal(signal);
  }
};

TEST_F(SystemdDispatcherTest, SigtermStopsTheServiceThroughItsHandlerAndTheProgramEnds) {
  ExpectStoppedBy(SIGTERM);
}

// A library that took the stop signals while the service started (the database client library
// does at its first attachment) does not get them: they stop the service through its handler.
TEST_F(SystemdDispatcherTest, StopSignalsTakenByALibraryDuringTheStartStillStopTheService) {
  for (const int signal : {SIGTERM, SIGINT})
    ExpectStoppedBy(signal, {"take-signals"});
}

TEST_F(SystemdDispatcherTest, SigtermWhileTheSystemGoesDownIsAShutdown) {
  ServiceProcess service({FShutdownFlag.string()}, FSocket.Path());
  ExpectStartedAndRunning();
  std::ofstream(FShutdownFlag) << "down";
  service.Signal(SIGTERM);
  ExpectStoppingAndStopped(service, SIGTERM);
  std::string printed;
  EXPECT_EQ(service.Wait(printed), 0);
  EXPECT_NE(printed.find("control 5 on dispatcher thread\n"), std::string::npos) << printed;
}

TEST_F(SystemdDispatcherTest, SigtermDuringTheStartIsKeptUntilTheServiceAcceptsIt) {
  ServiceProcess service({FShutdownFlag.string(), "hold"}, FSocket.Path());
  EXPECT_EQ(FSocket.Receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000\n");
  service.Signal(SIGTERM);
  service.WriteLine("go on");
  EXPECT_EQ(FSocket.Receive(), "STATUS=Running\nREADY=1\n");
  ExpectStoppingAndStopped(service, SIGTERM);
  std::string printed;
  EXPECT_EQ(service.Wait(printed), 0);
  EXPECT_NE(printed.find("control 1 on dispatcher thread\n"), std::string::npos) << printed;
}

TEST_F(SystemdDispatcherTest, WithoutANotificationSocketTheDispatcherCannotConnect) {
  ServiceProcess service({FShutdownFlag.string()}, "");
  std::string printed;
  EXPECT_EQ(service.Wait(printed), 1);
  EXPECT_EQ(printed, "dispatcher failed 1063\n");
}

}  // namespace
