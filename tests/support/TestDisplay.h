// Test support for tests on a real X display (library tw_testdisplay): the few X requests the
// tests make (find a window, click, focus, type, close, take a picture) and Xvfb on a display
// of its own. X11's own headers stay inside the source file: their macros clash with Qt and
// with this system's names.
//
//   testsupport::VirtualDisplay display;                 // a private Xvfb
//   testsupport::ChildProcess program({path}, {.Environment = {"DISPLAY=" + display.Name(),
//                                                               "QT_QPA_PLATFORM=xcb"}});
//   unsigned long window = 0;
//   testsupport::PollUntil([&] { return (window = display.FindWindow("Title")) != 0; });
//   display.Click(x, y);
//
// Under xvfb-run, XDisplay display; connects to $DISPLAY (check IsOpen()).
#pragma once

#include <QImage>
#include <QRect>
#include <memory>
#include <string>

#include "TestProcess.h"

namespace testsupport {

// A connection to an X display, closed when the object goes away.
class XDisplay {
 public:
  // Connects to the display of that name; to $DISPLAY when the name is empty.
  explicit XDisplay(const std::string& name = "");
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();

  // Whether the connection is open; every other request needs it.
  bool IsOpen() const { return FDisplay != nullptr; }
  const std::string& Name() const { return FName; }

  // The viewable window with this title (its UTF-8 _NET_WM_NAME, else WM_NAME) at any depth
  // below the root, or 0.
  unsigned long FindWindow(const std::string& title);
  // The window's client area in screen coordinates.
  QRect ClientRect(unsigned long window);
  // A left click at the screen position, through XTest.
  void Click(int x, int y);
  // Raises the window and gives it the input focus.
  void Focus(unsigned long window);
  // Types text (UTF-8) through XTest as a keyboard does, each key pressed gapMs after the one
  // before (the X server keeps the pace), with Shift, AltGr or both where the current keyboard
  // layout needs them; "\r" is Enter and "\x7f" Delete. Throws std::runtime_error, before
  // typing anything, for a character no key of the layout types.
  void Type(const std::string& text, unsigned long gapMs = 0);
  // Whether a window manager runs on the display (_NET_SUPPORTING_WM_CHECK on the root).
  bool HasWindowManager();
  // Maps a dock window along the screen's bottom edge that reserves a strip of that height
  // (_NET_WM_STRUT_PARTIAL), as a taskbar does, and waits until the window manager's work area
  // leaves the strip out. The dock stays while the connection is open; 0 when no window manager
  // took the strip within a minute.
  unsigned long ReserveBottomStrip(int height);
  // The work area the window manager announces (_NET_WORKAREA of the first desktop); empty when
  // none is announced.
  QRect WorkArea();
  // The window's frame in screen coordinates: its client area and the frame the window manager
  // announces around it (_NET_FRAME_EXTENTS); the client area when none is announced.
  QRect FrameRect(unsigned long window);
  // Whether the window manager has announced the window's frame.
  bool HasFrameExtents(unsigned long window);
  // What the close box does: WM_DELETE_WINDOW to the window.
  void RequestClose(unsigned long window);
  // Closes the connection; IsOpen() is false afterwards.
  void Close();
  // The window's content; a null image when it cannot be read.
  QImage Grab(unsigned long window);
  // The whole screen.
  QImage Screenshot();

 private:
  std::string FName;
  void* FDisplay = nullptr;
};

namespace testdisplay_detail {
// Xvfb on a display number that it chooses itself; started before the connection to it.
struct XvfbServer {
  XvfbServer(int width, int height);
  std::unique_ptr<ChildProcess> Process;
  std::string DisplayName;
};
}  // namespace testdisplay_detail

// Xvfb (800x600x24 unless told otherwise) of the test's own, and a connection to it. Throws
// std::runtime_error when Xvfb does not start or cannot be reached. The server ends when the object
// goes away.
class VirtualDisplay : private testdisplay_detail::XvfbServer, public XDisplay {
 public:
  VirtualDisplay(int width = 800, int height = 600);
  // Ends the X server as the end of a session does (SIGTERM), after closing this connection;
  // no other request can be made afterwards. Returns at once, without waiting for the end.
  void EndServer();
  // Whether the X server has ended (reaps it once it has).
  bool ServerEnded() { return !Process->Running(); }
};

}  // namespace testsupport
