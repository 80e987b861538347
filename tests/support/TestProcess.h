// Test support for tests that run real programs as child processes (library tw_testprocess,
// part of tw_testsupport): polling with a deadline, a look at a loopback port, and a child process
// that is killed and reaped when the test ends. Ports for servers: ServerPorts.h.
//
//   testsupport::TestProgramFolder folder(TARNWELL_SERVER_PROGRAM, "TarnwellServer");
//   folder.WriteFile("Tarnwell.ini", "[Connection]\nDBName=...\n");
//   testsupport::ChildProcess server({folder.Program(), "-SOMETHING"},
//                                    {.Environment = {"NAME=value"}, .CaptureOutput = true});
//   ASSERT_TRUE(testsupport::PollUntil([&] { return testsupport::AcceptsOnLoopback(port); }));
//   server.Signal(SIGTERM);
//   const std::optional<int> status = server.WaitForExit(std::chrono::seconds(60));
//   ASSERT_TRUE(status && WIFEXITED(*status));
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Checks the condition every 20 ms until it holds or the limit has passed; its last result.
bool PollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// The address 127.0.0.1 at the port.
sockaddr_in LoopbackAddress(int port);
// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool AcceptsOnLoopback(int port);

// How a child process is started. Everything not set here is inherited from the test. (The
// explicit {} lets designated initializers leave a member out without a compiler warning.)
struct ChildOptions {
  // Extra "NAME=value" variables; they replace inherited variables of the same name.
  std::vector<std::string> Environment{};
  // The folder the child starts in; the test's own when empty.
  std::string WorkingDirectory{};
  // A descriptor the child inherits even when it is marked close-on-exec.
  int InheritedFd = -1;
  // Standard output goes to a pipe that AwaitLine and Output read; otherwise it is the test's.
  bool CaptureOutput = false;
  // Standard input is a pipe that CloseInput closes (end of input for the child); otherwise it
  // is /dev/null.
  bool PipeInput = false;
};

// A program run as a child process. argv[0] is the program's path. The child is killed (SIGKILL)
// and reaped when the object goes away unless it has ended before. Throws std::runtime_error
// when the program cannot be started.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return FPid; }
  // Whether the child is still running (reaps it once it has ended).
  bool Running();
  // The wait status (WIFEXITED, WEXITSTATUS, WIFSIGNALED...) once the child has ended within
  // the limit; std::nullopt while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Sends the signal to the child while it runs.
  void Signal(int signal);

  // Waits for a line of standard output that starts with prefix and returns the rest of it;
  // lines before it are skipped. std::nullopt when no such line came within the limit or the
  // output ended. Needs CaptureOutput.
  std::optional<std::string> AwaitLine(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything of standard output read so far and what can be read now without waiting,
  // including the lines AwaitLine has passed. Needs CaptureOutput.
  std::string Output();
  // Closes the child's standard input. Needs PipeInput.
  void CloseInput();

 private:
  // Reads what the output pipe holds, waiting at most timeoutMs; false once the output ended.
  bool ReadOutput(int timeoutMs);

  pid_t FPid = -1;
  std::optional<int> FStatus;
  int FOutputFd = -1;
  int FInputFd = -1;
  std::string FOutput;         // all output read so far
  std::size_t FLineStart = 0;  // where AwaitLine goes on reading lines in FOutput
};

}  // namespace testsupport
