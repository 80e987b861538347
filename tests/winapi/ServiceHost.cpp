// A service program for the systemd dispatcher tests. Dispatches the one service "Probe",
// which reports starting and running, waits for a control code and reports stopping and
// stopped. It prints what it sees on standard output, one line each.
//
// Arguments: a file whose existence means that the system is going down; "hold" to stay in
// start pending until a line arrives on standard input, or "take-signals" to take SIGTERM and
// SIGINT while starting, as the database client library does at its first attachment (its
// handler says so and then calls the one it replaced).
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "WinSvc.h"
#include "WinSvcTesting.h"

namespace {

std::mutex gLock;
std::condition_variable gChanged;
DWORD gControl = 0;  // guarded by gLock
DWORD gDispatcherThread = 0;
bool gHold = false;
bool gTakeSignals = false;
struct sigaction gReplaced[2] = {};

extern "C" void LibraryHandler(int signal) {
  static const char kLine[] = "a library's handler ran\n";
  [[maybe_unused]] const auto written = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  const struct sigaction& replaced = gReplaced[signal == SIGTERM ? 0 : 1];
  if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN)
    replaced.sa_handler(signal);
}

void TakeStopSignals() {
  struct sigaction action {};
  action.sa_handler = LibraryHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, &gReplaced[0]);
  sigaction(SIGINT, &action, &gReplaced[1]);
}

void Say(const std::string& line) {
  std::lock_guard lock(gLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Handler(DWORD code) {
  Say("control " + std::to_string(code) + " on " +
      (GetCurrentThreadId() == gDispatcherThread ? "dispatcher" : "other") + " thread");
  std::lock_guard lock(gLock);
  gControl = code;
  gChanged.notify_all();
}

void Report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted, DWORD waitHint) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, waitHint};
  if (SetServiceStatus(handle, &status) == 0)
    Say("status failed " + std::to_string(GetLastError()));
}

void ServiceMain(DWORD argc, WCHAR** argv) {
  Say("main " + std::to_string(argc) + " " + Utf8(argv[0]) + " on " +
      (GetCurrentThreadId() == gDispatcherThread ? "dispatcher" : "own") + " thread");
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (handle == 0) {
    Say("register failed " + std::to_string(GetLastError()));
    return;
  }
  Report(handle, SERVICE_START_PENDING, 0, 3000);
  if (gTakeSignals)
    TakeStopSignals();
  if (gHold) {
    std::string line;
    std::getline(std::cin, line);
  }
  Report(handle, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  {
    std::unique_lock lock(gLock);
    gChanged.wait(lock, [] {
      return gControl == SERVICE_CONTROL_STOP || gControl == SERVICE_CONTROL_SHUTDOWN;
    });
  }
  Report(handle, SERVICE_STOP_PENDING, 0, 2000);
  Report(handle, SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string shutdownFlag = argc > 1 ? argv[1] : "";
  gHold = argc > 2 && std::string(argv[2]) == "hold";
  gTakeSignals = argc > 2 && std::string(argv[2]) == "take-signals";
  winsvc_testing::SetSystemShutdownProbe(
      [shutdownFlag] { return !shutdownFlag.empty() && access(shutdownFlag.c_str(), F_OK) == 0; });
  gDispatcherThread = GetCurrentThreadId();
  WCHAR name[] = u"Probe";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table) == 0) {
    Say("dispatcher failed " + std::to_string(GetLastError()));
    return 1;
  }
  Say("dispatcher returned");
  return 0;
}
