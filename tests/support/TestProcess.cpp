/*
 * Runs programs as child processes for tests and polls for conditions. ChildProcess prepares argv,
 * the environment and the pipes before fork, execs in the child, and learns of a failed exec
 * through a close-on-exec pipe. After that, Running, WaitForExit, Signal and the destructor share
 * the cached wait status, and ReadOutput fills a buffer from which AwaitLine takes lines and
 * Output returns everything. PollUntil and AcceptsOnLoopback are free helpers for waiting on such
 * children.
 */
#include "TestProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::string SystemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// A pipe whose ends are closed on exec; the child gets an end through dup2 only.
void OpenPipe(int (&fds)[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(SystemError("pipe", errno));
}

// Sets -1 after closing, so a second call does nothing.
void CloseFd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

std::string VariableName(const std::string& entry) {
  // The whole entry when it has no '='.
  return entry.substr(0, entry.find('='));
}

// The test's environment with the extra variables in place of inherited ones of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  // For example extra {"DISPLAY=:5"} with an environment of "DISPLAY=:0" and "HOME=/root" gives
  // {"HOME=/root", "DISPLAY=:5"}.
  std::vector<std::string> names;
  for (const std::string& entry : extra)
    names.push_back(VariableName(entry));
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& name : names)
      replaced = replaced || VariableName(entry) == name;
    if (!replaced)
      result.push_back(entry);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  // The pointers point into the strings, so the vector of strings must outlive them and stay
  // unchanged.
  std::vector<char*> pointers;
  for (std::string& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns at once, and it
  // gets one last test after the deadline has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the polling interval
  }
  return true;
}

bool AcceptsOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const sockaddr_in address = LoopbackAddress(port);
  // A blocking connect that is closed at once; a refusal or any other error gives false.
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty())
    throw std::runtime_error("no program to start");
  // Everything the child needs is prepared here: between fork and exec only calls that are safe
  // in the child of a threaded process are made.
  std::vector<std::string> args = argv;
  // args is a copy, so data() gives the non-const char* that execve takes.
  std::vector<char*> argp = NullTerminated(args);
  std::vector<std::string> environment = ChildEnvironment(options.Environment);
  std::vector<char*> envp = NullTerminated(environment);
  const char* workingDirectory =
      options.WorkingDirectory.empty() ? nullptr : options.WorkingDirectory.c_str();

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int execError[2] = {-1, -1};  // the child writes errno here when exec fails
  if (options.PipeInput) {
    OpenPipe(input);
  } else {
    // Without PipeInput, stdin is /dev/null; input[1] stays -1.
    input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input[0] < 0)
      throw std::runtime_error(SystemError("/dev/null", errno));
  }
  if (options.CaptureOutput)
    OpenPipe(output);
  // Close-on-exec: a successful exec closes the child's write end, so the parent's read returns 0,
  // while a failed exec writes errno.
  OpenPipe(execError);

  FPid = fork();
  if (FPid == 0) {
    // dup2 leaves the new descriptor without close-on-exec, so stdin and stdout survive exec while
    // the originals close.
    dup2(input[0], STDIN_FILENO);
    if (output[1] >= 0)
      dup2(output[1], STDOUT_FILENO);
    if (options.InheritedFd >= 0)
      fcntl(options.InheritedFd, F_SETFD, 0);
    if (workingDirectory == nullptr || chdir(workingDirectory) == 0)
      execve(argp[0], argp.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(execError[1], &error, sizeof error);
    // _exit skips exit handlers and the stdio buffers copied from the parent; status 127.
    _exit(127);
  }
  // Saved at once, because the close calls below can change errno.
  const int forkError = errno;
  // The parent closes the child's ends and keeps only the write end of stdin and the read end of
  // stdout.
  CloseFd(input[0]);
  CloseFd(output[1]);
  CloseFd(execError[1]);
  FInputFd = input[1];
  FOutputFd = output[0];
  if (FPid < 0) {
    CloseFd(FInputFd);
    CloseFd(FOutputFd);
    CloseFd(execError[0]);
    throw std::runtime_error(SystemError("fork", forkError));
  }
  int childError = 0;
  ssize_t got = 0;
  // Blocks until exec succeeds (0 bytes) or fails (an int), retrying on EINTR.
  while ((got = read(execError[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  CloseFd(execError[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    // Reaped so no zombie remains; FPid -1 keeps the destructor from killing anything.
    while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    CloseFd(FInputFd);
    CloseFd(FOutputFd);
    throw std::runtime_error(SystemError("cannot start " + argv[0], childError));
  }
}

ChildProcess::~ChildProcess() {
  // Skipped once the child is reaped, since its pid may belong to another process by then.
  if (FPid > 0 && !FStatus) {
    kill(FPid, SIGKILL);
    while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(FInputFd);
  CloseFd(FOutputFd);
}

bool ChildProcess::Running() {
  int status = 0;
  // The status is cached after the first successful waitpid, because a reaped child cannot be
  // waited for again.
  if (!FStatus && waitpid(FPid, &status, WNOHANG) == FPid)
    FStatus = status;
  return !FStatus;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  // Returns after the limit whether or not the child ended; FStatus stays empty while it runs.
  PollUntil([this] { return !Running(); }, limit);
  return FStatus;
}

void ChildProcess::Signal(int signal) {
  if (Running())
    kill(FPid, signal);
}

bool ChildProcess::ReadOutput(int timeoutMs) {
  if (FOutputFd < 0)
    throw std::logic_error("the child's output is not captured");
  pollfd ready{FOutputFd, POLLIN, 0};
  const int polled = poll(&ready, 1, timeoutMs);
  // True means more may come (timeout, EINTR, EAGAIN); false at end of file or on another error.
  if (polled < 0)
    return errno == EINTR;
  if (polled == 0)
    return true;
  char buffer[4096];
  const ssize_t got = read(FOutputFd, buffer, sizeof buffer);
  if (got < 0)
    return errno == EINTR || errno == EAGAIN;
  FOutput.append(buffer, static_cast<std::size_t>(got));
  return got > 0;
}

std::optional<std::string> ChildProcess::AwaitLine(const std::string& prefix,
                                                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool open = true;
  for (;;) {
    std::size_t end = 0;
    // FLineStart marks consumed lines; a partial last line stays in FOutput for a later read. For
    // example prefix "PORT=" and line "PORT=3050\r" give "3050".
    while ((end = FOutput.find('\n', FLineStart)) != std::string::npos) {
      std::string line = FOutput.substr(FLineStart, end - FLineStart);
      FLineStart = end + 1;
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line.rfind(prefix, 0) == 0)
        return line.substr(prefix.size());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Even after the output ends, buffered lines are scanned once more before giving up.
    if (!open || left.count() <= 0)
      return std::nullopt;
    // Waits no longer than the time left before the deadline.
    open = ReadOutput(static_cast<int>(left.count()));
  }
}

std::string ChildProcess::Output() {
  if (FOutputFd < 0)
    throw std::logic_error("the child's output is not captured");
  for (;;) {
    pollfd ready{FOutputFd, POLLIN, 0};
    // Drains without waiting, until nothing is ready or the output ends.
    if (poll(&ready, 1, 0) <= 0 || !ReadOutput(0))
      break;
  }
  return FOutput;
}

void ChildProcess::CloseInput() {
  if (FInputFd < 0)
    throw std::logic_error("the child's input is not a pipe or is closed already");
  // Closing the last write end gives the child end of input.
  CloseFd(FInputFd);
}

}  // namespace testsupport
