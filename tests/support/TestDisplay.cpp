#include "TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

// Last: the X11 headers define macros (Status, None, Bool...) that would break other headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace testsupport {

namespace {

Display* X(void* display) {
  return static_cast<Display*>(display);
}

// The window's UTF-8 title (_NET_WM_NAME), as Qt sets it for any text.
std::string NetWmName(Display* display, Window window) {
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

bool HasTitle(Display* display, Window window, const std::string& title) {
  if (NetWmName(display, window) == title)
    return true;
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr)
    return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

Window FindBelow(Display* display, Window parent, const std::string& title) {
  Window root = 0, parentOut = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &parentOut, &children, &count) == 0)
    return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && HasTitle(display, children[i], title))
      found = children[i];
    if (found == 0)
      found = FindBelow(display, children[i], title);
  }
  if (children != nullptr)
    XFree(children);
  return found;
}

struct TypedKey {
  KeyCode Code;
  bool Shifted;
};

}  // namespace

XDisplay::XDisplay(const std::string& name) {
  FDisplay = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (FDisplay != nullptr)
    FName = DisplayString(X(FDisplay));
}

XDisplay::~XDisplay() {
  Close();
}

void XDisplay::Close() {
  if (FDisplay != nullptr)
    XCloseDisplay(X(FDisplay));
  FDisplay = nullptr;
}

unsigned long XDisplay::FindWindow(const std::string& title) {
  return FindBelow(X(FDisplay), DefaultRootWindow(X(FDisplay)), title);
}

QRect XDisplay::ClientRect(unsigned long window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(X(FDisplay), window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(X(FDisplay), window, DefaultRootWindow(X(FDisplay)), 0, 0, &x, &y, &child);
  return QRect(x, y, attributes.width, attributes.height);
}

void XDisplay::Click(int x, int y) {
  XTestFakeMotionEvent(X(FDisplay), DefaultScreen(X(FDisplay)), x, y, CurrentTime);
  XTestFakeButtonEvent(X(FDisplay), 1, True, 10);
  XTestFakeButtonEvent(X(FDisplay), 1, False, 10);
  XSync(X(FDisplay), False);
}

void XDisplay::Focus(unsigned long window) {
  XRaiseWindow(X(FDisplay), window);
  XSetInputFocus(X(FDisplay), window, RevertToParent, CurrentTime);
  XSync(X(FDisplay), False);
}

void XDisplay::Type(const std::string& text, unsigned long gapMs) {
  Display* display = X(FDisplay);
  std::vector<TypedKey> keys;
  for (const char ch : text) {
    const KeySym sym = ch == '\r' ? XK_Return : static_cast<KeySym>(ch);
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0)
      throw std::runtime_error(std::string("no key types ") + ch);
    keys.push_back({code, XkbKeycodeToKeysym(display, code, 0, 0) != sym});
  }
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (const TypedKey& key : keys) {
    if (key.Shifted)
      XTestFakeKeyEvent(display, shift, True, gapMs);
    XTestFakeKeyEvent(display, key.Code, True, key.Shifted ? 0 : gapMs);
    XTestFakeKeyEvent(display, key.Code, False, 0);
    if (key.Shifted)
      XTestFakeKeyEvent(display, shift, False, 0);
  }
  XSync(display, False);
}

void XDisplay::RequestClose(unsigned long window) {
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

QImage XDisplay::Grab(unsigned long window) {
  const QRect rect = ClientRect(window);
  if (rect.isEmpty())
    return {};
  XImage* image = XGetImage(X(FDisplay), window, 0, 0, static_cast<unsigned>(rect.width()),
                            static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  QImage result(rect.width(), rect.height(), QImage::Format_RGB32);
  for (int y = 0; y < rect.height(); ++y)
    for (int x = 0; x < rect.width(); ++x)
      result.setPixel(x, y, 0xFF000000u | (static_cast<QRgb>(XGetPixel(image, x, y)) & 0xFFFFFFu));
  XDestroyImage(image);
  return result;
}

QImage XDisplay::Screenshot() {
  return Grab(DefaultRootWindow(X(FDisplay)));
}

namespace testdisplay_detail {

XvfbServer::XvfbServer() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  try {
    Process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]),
                                 "-screen", "0", "800x600x24", "-nolisten", "tcp"},
        ChildOptions{.InheritedFd = pipeFds[1]});
  } catch (...) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw;
  }
  close(pipeFds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
    number.push_back(c);
  close(pipeFds[0]);
  if (number.empty())
    throw std::runtime_error("Xvfb did not start");
  DisplayName = ":" + number;
}

}  // namespace testdisplay_detail

VirtualDisplay::VirtualDisplay() : XvfbServer(), XDisplay(DisplayName) {
  if (!IsOpen())
    throw std::runtime_error("cannot open display " + DisplayName);
}

void VirtualDisplay::EndServer() {
  Close();
  Process->Signal(SIGTERM);
}

}  // namespace testsupport
