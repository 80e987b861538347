/*
 * Starts Xvfb as a child process and speaks to it through one Xlib connection that finds, clicks,
 * closes and captures windows. The constructor hands Xvfb the write end of a pipe, reads the
 * display number it writes there, and only then opens the connection, so every later request needs
 * a fully started display. ChildProcess forks and execs. It records the wait status once it reaps
 * the child, and Running, WaitForExit and the destructor all consult that record.
 */
#include "VirtualDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

// Last: the X11 headers define macros (Status, None, Bool...) that would break other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace desktop_test {

namespace {
Display* X(void* display) {
  return static_cast<Display*>(display);
}

// Searches depth first: a viewable child whose name matches wins, otherwise its subtree is
// searched before the next sibling, whether or not it is mapped. A failed XQueryTree yields 0.
Window FindBelow(Display* display, Window parent, const std::string& title) {
  Window root = 0, parentOut = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &parentOut, &children, &count) == 0)
    return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0 &&
        name != nullptr) {
      if (title == name)
        found = children[i];
      XFree(name);
    }
    if (found == 0)
      found = FindBelow(display, children[i], title);
  }
  if (children != nullptr)
    XFree(children);
  return found;
}
}  // namespace

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs before the deadline check, so one that already holds returns true even with
  // a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the polling interval
  }
  return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int keepFd) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  FPid = fork();
  if (FPid < 0)
    throw std::runtime_error("fork failed");
  // Child side: putenv adds to the inherited environment, and clearing FD_CLOEXEC lets keepFd
  // survive execv. Exit code 127 reports a failed execv.
  if (FPid == 0) {
    for (const std::string& variable : env)
      putenv(const_cast<char*>(variable.c_str()));
    if (keepFd >= 0)
      fcntl(keepFd, F_SETFD, 0);
    execv(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Kills only a child whose status was never collected, so an already reaped pid is not
  // signalled.
  if (FPid > 0 && !FStatus) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

bool ChildProcess::Running() {
  int status = 0;
  // Once reaped, the status is cached and waitpid is never called again for this pid.
  if (!FStatus && waitpid(FPid, &status, WNOHANG) == FPid)
    FStatus = status;
  return !FStatus;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  PollUntil([this] { return !Running(); }, limit);
  // Stays empty if the child is still running when the limit passes.
  return FStatus;
}

VirtualDisplay::VirtualDisplay() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The pipe's write end is the kept descriptor, so Xvfb inherits it despite O_CLOEXEC.
  FServer.emplace(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen",
                               "0", "800x600x24", "-nolisten", "tcp"},
      std::vector<std::string>{}, pipeFds[1]);
  // Closing the parent's copy lets read see end of file if Xvfb dies without writing, instead of
  // blocking.
  close(pipeFds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  // For example, "3\n" gives the number "3" and the name ":3".
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
    number.push_back(c);
  close(pipeFds[0]);
  if (number.empty())
    throw std::runtime_error("Xvfb did not start");
  FName = ":" + number;
  FDisplay = XOpenDisplay(FName.c_str());
  if (FDisplay == nullptr)
    throw std::runtime_error("cannot open display " + FName);
}

VirtualDisplay::~VirtualDisplay() {
  if (FDisplay != nullptr)
    XCloseDisplay(X(FDisplay));
}

unsigned long VirtualDisplay::FindWindow(const std::string& title) {
  return FindBelow(X(FDisplay), DefaultRootWindow(X(FDisplay)), title);
}

QRect VirtualDisplay::ClientRect(unsigned long window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(X(FDisplay), window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  // Maps the window's origin to root coordinates; the size comes from its attributes.
  XTranslateCoordinates(X(FDisplay), window, DefaultRootWindow(X(FDisplay)), 0, 0, &x, &y, &child);
  return QRect(x, y, attributes.width, attributes.height);
}

void VirtualDisplay::Click(int x, int y) {
  // Screen -1 means the current screen; button 1 is pressed and then released. XFlush sends the
  // buffered requests right away.
  XTestFakeMotionEvent(X(FDisplay), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(X(FDisplay), 1, True, CurrentTime);
  XTestFakeButtonEvent(X(FDisplay), 1, False, CurrentTime);
  XFlush(X(FDisplay));
}

void VirtualDisplay::RequestClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(X(FDisplay), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(X(FDisplay), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(X(FDisplay), window, False, NoEventMask, &event);
  XFlush(X(FDisplay));
}

QImage VirtualDisplay::Grab(unsigned long window) {
  const QRect rect = ClientRect(window);
  XImage* image = XGetImage(X(FDisplay), window, 0, 0, static_cast<unsigned>(rect.width()),
                            static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  // An empty QImage signals a failed XGetImage to the caller.
  QImage result(rect.width(), rect.height(), QImage::Format_RGB32);
  for (int y = 0; y < rect.height(); ++y)
    for (int x = 0; x < rect.width(); ++x)
      result.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)) | 0xff000000u);
  XDestroyImage(image);
  return result;
}

}  // namespace desktop_test
