/*
 * Keeps program-wide run-time state: the argument list, a program path override, the exit
 * procedures and the error display. Each lives in a function-local static with its own mutex, so
 * it is built on first use. The arguments come from InitProgramArgs or, on first query, from
 * /proc/self/cmdline. Exit procedures are registered with atexit once and run last first. Both
 * they and the error display are taken out under the lock and called after it is released.
 */
#include "System.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include "SysUtils.h"

namespace {

// Program-wide state of this unit. Each piece has its own lock; any thread may call the
// functions of this unit.
struct ProgramArgs {
  std::mutex lock;
  bool known = false;
  std::vector<std::string> args;  // args[0] is the name the program was started with
};

ProgramArgs& Args() {
  static ProgramArgs state;
  return state;
}

struct ProgramPathState {
  std::mutex lock;
  std::string override;
};

ProgramPathState& PathState() {
  static ProgramPathState state;
  return state;
}

struct ExitProcs {
  std::mutex lock;
  std::vector<std::function<void()>> procs;
  bool registeredAtExit = false;
};

ExitProcs& Exits() {
  static ExitProcs state;
  return state;
}

struct ErrorDisplay {
  std::mutex lock;
  std::function<void(const std::string&)> display;
};

ErrorDisplay& Display() {
  static ErrorDisplay state;
  return state;
}

// The file holds the arguments each ended by a NUL byte. "prog\0-v\0" gives {"prog", "-v"}; the
// final NUL adds no empty entry, and an unreadable file gives an empty list.
std::vector<std::string> ReadCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The lock parameter is not read; it requires the caller to hold Args().lock while this fills and
// returns the shared list.
const std::vector<std::string>& KnownArgs(std::unique_lock<std::mutex>&) {
  ProgramArgs& state = Args();
  if (!state.known) {
    state.args = ReadCommandLine();
    state.known = true;
  }
  return state.args;
}

// Wraps RunExitProcs because atexit takes a plain function pointer.
void RunExitProcsAtExit() {
  RunExitProcs();
}

}  // namespace

std::string ProgramPath() {
  {
    ProgramPathState& state = PathState();
    std::lock_guard lock(state.lock);
    // The override is checked under the lock, and the lock is released before the file system is
    // asked.
    if (!state.override.empty())
      return state.override;
  }
  std::string path(256, '\0');
  for (;;) {
    // readlink writes no terminating NUL and silently cuts a long path. A result that fills the
    // whole buffer may therefore be cut, so the buffer doubles and the call repeats: a length of
    // 256 with 256 bytes retries with 512. A failure gives "".
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
      return {};
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void SetProgramPathOverride(std::string path) {
  ProgramPathState& state = PathState();
  std::lock_guard lock(state.lock);
  state.override = std::move(path);
}

void InitProgramArgs(int argc, char** argv) {
  ProgramArgs& state = Args();
  std::lock_guard lock(state.lock);
  // Replaces any list already read from /proc/self/cmdline.
  state.args.assign(argv, argv + argc);
  state.known = true;
}

int ParamCount() {
  std::unique_lock lock(Args().lock);
  const auto& args = KnownArgs(lock);
  // Entry 0 is the program's name, so the count is one less; an empty list gives 0.
  return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ParamStr(int index) {
  if (index == 0)
    return ProgramPath();
  std::unique_lock lock(Args().lock);
  const auto& args = KnownArgs(lock);
  if (index < 0 || static_cast<std::size_t>(index) >= args.size())
    return {};
  return args[static_cast<std::size_t>(index)];
}

void AddExitProc(std::function<void()> proc) {
  ExitProcs& state = Exits();
  std::lock_guard lock(state.lock);
  if (!state.registeredAtExit) {
    // Registered once only, on the first procedure, so the handler runs a single time at exit.
    std::atexit(RunExitProcsAtExit);
    state.registeredAtExit = true;
  }
  state.procs.push_back(std::move(proc));
}

void RunExitProcs() {
  ExitProcs& state = Exits();
  for (;;) {
    std::function<void()> proc;
    {
      std::lock_guard lock(state.lock);
      if (state.procs.empty())
        return;
      // Popping from the back runs the last-registered procedure first. The lock is released
      // before the call, so a procedure may add another one, which also runs, or re-enter
      // RunExitProcs without deadlock.
      proc = std::move(state.procs.back());
      state.procs.pop_back();
    }
    // Program end: report a failing procedure and go on with the others.
    try {
      proc();
    } catch (const std::exception& e) {
      ShowErrorMessage(e.what());
    } catch (...) {
      ShowErrorMessage("Unknown exception in an exit procedure");
    }
  }
}

void SetErrorDisplay(std::function<void(const std::string&)> display) {
  ErrorDisplay& state = Display();
  std::lock_guard lock(state.lock);
  state.display = std::move(display);
}

void ShowErrorMessage(const std::string& message) {
  std::function<void(const std::string&)> display;
  {
    ErrorDisplay& state = Display();
    std::lock_guard lock(state.lock);
    // Copied under the lock and called after it is released, so the display may itself call
    // SetErrorDisplay.
    display = state.display;
  }
  if (display) {
    // A display that fails itself (no screen after all) must not hide the message.
    try {
      display(message);
      return;
    } catch (const std::exception& e) {
      // The display's own error is printed first, then the original message follows below.
      std::cerr << e.what() << std::endl;
    }
  }
  std::cerr << message << std::endl;
}

void HandleLastResort(const std::exception& e) {
  ShowErrorMessage(e.what());
  // std::exit runs the atexit handlers, so the exit procedures still run.
  std::exit(1);
}

void HandleLastResort() {
  try {
    // Rethrowing the exception being handled lets it be sorted by type; outside a catch block this
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    HandleLastResort(e);
  } catch (...) {
    ShowErrorMessage("Unknown exception");
    std::exit(1);
  }
}
