// Helpers of the process tests: child processes, and Xvfb with the few X requests the tests
// make (find a window, click, close it, take its picture). X11's own headers stay inside the
// source file: their macros clash with Qt and with this system's names.
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QRect>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

// Checks the condition every 20 ms until it holds or the limit has passed; its last result.
bool PollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child process, killed and reaped when the object goes away unless it ended before.
class ChildProcess {
 public:
  // env: extra "NAME=value" variables; keepFd: a descriptor the child inherits.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int keepFd = -1);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  // The wait status once the process has ended within the limit.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t FPid = -1;
  std::optional<int> FStatus;
};

// Xvfb on a display number that it chooses itself, and a connection to it.
class VirtualDisplay {
 public:
  VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  const std::string& Name() const { return FName; }
  // The mapped window with this title, or 0.
  unsigned long FindWindow(const std::string& title);
  // The window's client area in screen coordinates.
  QRect ClientRect(unsigned long window);
  // A left click at the screen position, through XTest.
  void Click(int x, int y);
  // What the close box does: WM_DELETE_WINDOW to the window.
  void RequestClose(unsigned long window);
  QImage Grab(unsigned long window);

 private:
  std::optional<ChildProcess> FServer;
  std::string FName;
  void* FDisplay = nullptr;
};

}  // namespace desktop_test
