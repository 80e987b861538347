/*
 * Wraps an Xlib connection for tests. XDisplay keeps the Display pointer as void*, so the X11
 * headers stay in this source file, and every method casts it back through X before it makes a
 * request. Window lookups walk the window tree from the root and compare _NET_WM_NAME, then
 * WM_NAME. Clicks and keys are synthesized with XTest, and Type resolves every character to a key
 * and shift level through a freshly read XKB map before it sends anything. Window manager hints
 * (work area, frame extents, struts) are read and written as 32-bit cardinal arrays.
 * VirtualDisplay first starts Xvfb in its XvfbServer base, which learns the display number through
 * a pipe, and then opens the connection in its XDisplay base.
 */
#include "TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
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

// Casts the opaque pointer stored in XDisplay back to Xlib's type; every XDisplay method goes
// through it.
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
  // Asks for at most 1024 32-bit units (4096 bytes), and only of type UTF8_STRING; for 8-bit data
  // count is a byte count, so the title is copied byte for byte, and an unset or differently typed
  // property leaves the name empty.
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

// Because NetWmName returns an empty string for a window without _NET_WM_NAME, an empty title
// matches every such window at this first test.
bool HasTitle(Display* display, Window window, const std::string& title) {
  if (NetWmName(display, window) == title)
    return true;
  char* name = nullptr;
  // XFetchName returns zero when WM_NAME is unset; the string it allocates belongs to the caller,
  // so the comparison is made before XFree.
  if (XFetchName(display, window, &name) == 0 || name == nullptr)
    return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

// Depth-first and pre-order: each child is tested before its own subtree is searched, and the loop
// stops at the first hit, so a match nearer the front of the stacking list wins; 0 when XQueryTree
// fails or nothing matches.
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
    // The search also descends into children that are not viewable or whose title differs.
    if (found == 0)
      found = FindBelow(display, children[i], title);
  }
  // XQueryTree allocates the children array, and it is freed only after all recursion over it has
  // finished.
  if (children != nullptr)
    XFree(children);
  return found;
}

// A key and the shift level needed to type one character with it.
struct TypedKey {
  KeyCode Code;
  int Level;  // 0 plain, 1 Shift, 2 AltGr, 3 Shift and AltGr
};

// The keysym of a Unicode character: Latin-1 keysyms are the characters themselves, others are
// the character with 0x01000000 added; Enter and Delete have keysyms of their own.
KeySym KeysymOf(char32_t ch) {
  if (ch == U'\r')
    return XK_Return;
  if (ch == 0x7F)
    return XK_Delete;
  // For example 'a' (0x61) is keysym 0x61, while U+20AC becomes 0x010020AC.
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF))
    return static_cast<KeySym>(ch);
  return static_cast<KeySym>(0x01000000u + ch);
}

// The keyboard layout as the server has it now (read afresh: a layout set since the connection
// opened counts). Freed with the object.
class Layout {
 public:
  // XkbGetMap fetches key types and symbols, and XkbGetState fetches the active group, so Find
  // searches the group in use now; when XkbGetMap fails FMap is null and every Find returns false.
  explicit Layout(Display* display)
      : FMap(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd)) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    FGroup = state.group;
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() {
    if (FMap != nullptr)
      XkbFreeKeyboard(FMap, 0, True);
  }

  // The key and the lowest shift level of the current group that type the keysym.
  bool Find(KeySym sym, TypedKey& key) const {
    if (FMap == nullptr)
      return false;
    // Levels form the outer loop, so a character found on level 0 of any key beats one found on
    // level 1 of an earlier key code.
    for (int level = 0; level < 4; ++level)
      for (int code = FMap->min_key_code; code <= FMap->max_key_code; ++code) {
        const auto keyCode = static_cast<KeyCode>(code);
        const int groups = XkbKeyNumGroups(FMap, keyCode);
        if (groups == 0)
          continue;
        // A key with fewer groups than the active group falls back to its group 0.
        const int group = FGroup < groups ? FGroup : 0;
        // The group width is checked first, so a two-level key is never asked for level 2 or 3.
        if (level < XkbKeyGroupWidth(FMap, keyCode, group) &&
            XkbKeySymEntry(FMap, keyCode, level, group) == sym) {
          key = {keyCode, level};
          return true;
        }
      }
    return false;
  }

 private:
  XkbDescPtr FMap;
  int FGroup = 0;
};

// Takes the length from the lead byte alone and adds 6 bits per continuation byte; for example "é"
// is C3 A9: length 2, code 0x03, then (0x03 << 6) | 0x29 = 0xE9. A sequence cut short by the end
// of the text keeps the bits read so far.
std::u32string DecodeUtf8(const std::string& text) {
  std::u32string result;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? byte
                    : length == 2 ? byte & 0x1Fu
                    : length == 3 ? byte & 0x0Fu
                                  : byte & 0x07u;
    for (int k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    result.push_back(code);
    i += length;
  }
  return result;
}

// The 32-bit values of a window's property, empty when it is not set.
std::vector<long> CardinalProperty(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands back format-32 data as an array of C long, one per item, even where long is 64
    // bits, so it is copied as longs; other formats give an empty result.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}
}  // namespace

XDisplay::XDisplay(const std::string& name) {
  // A null name makes XOpenDisplay use $DISPLAY. FName takes the name Xlib resolved, so Name() is
  // usable for a child's DISPLAY; on failure FDisplay stays null and FName empty.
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
  // Set to null so that the destructor and any later Close do nothing; EndServer closes before the
  // object goes away.
  FDisplay = nullptr;
}

// Needs an open connection, as does every request below.
unsigned long XDisplay::FindWindow(const std::string& title) {
  return FindBelow(X(FDisplay), DefaultRootWindow(X(FDisplay)), title);
}

QRect XDisplay::ClientRect(unsigned long window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(X(FDisplay), window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  // The position comes from translating the window's origin to root coordinates, and the size
  // comes from the attributes; if the attribute query fails, width and height stay 0, which Grab
  // treats as empty.
  XTranslateCoordinates(X(FDisplay), window, DefaultRootWindow(X(FDisplay)), 0, 0, &x, &y, &child);
  return QRect(x, y, attributes.width, attributes.height);
}

void XDisplay::Click(int x, int y) {
  XTestFakeMotionEvent(X(FDisplay), DefaultScreen(X(FDisplay)), x, y, CurrentTime);
  // The press and the release each come 10 ms after the event before, as the server schedules
  // them; XSync returns once the server has handled them.
  XTestFakeButtonEvent(X(FDisplay), 1, True, 10);
  XTestFakeButtonEvent(X(FDisplay), 1, False, 10);
  XSync(X(FDisplay), False);
}

void XDisplay::Focus(unsigned long window) {
  XRaiseWindow(X(FDisplay), window);
  // RevertToParent: if the window becomes unviewable, the focus passes to its parent.
  XSetInputFocus(X(FDisplay), window, RevertToParent, CurrentTime);
  XSync(X(FDisplay), False);
}

void XDisplay::Type(const std::string& text, unsigned long gapMs) {
  Display* display = X(FDisplay);
  const Layout layout(display);
  std::vector<TypedKey> keys;
  // First pass: every character is resolved before any key event is sent, so a character the
  // layout lacks throws with nothing typed.
  for (const char32_t ch : DecodeUtf8(text)) {
    TypedKey key{};
    if (!layout.Find(KeysymOf(ch), key))
      throw std::runtime_error("no key of the layout types U+" + std::to_string(ch));
    keys.push_back(key);
  }
  TypedKey shiftKey{}, altGrKey{};
  // Shift and AltGr keys are looked up as keysyms of the same layout; 0 when the layout has none.
  const KeyCode shift = layout.Find(XK_Shift_L, shiftKey) ? shiftKey.Code : 0;
  const KeyCode altGr = layout.Find(XK_ISO_Level3_Shift, altGrKey) ? altGrKey.Code : 0;
  for (const TypedKey& key : keys) {
    // Only the first event of a character carries gapMs; for example "A" on a layout with A at
    // level 1 is Shift down after gapMs, then A down, A up and Shift up at once.
    unsigned long delay = gapMs;
    const bool shifted = (key.Level & 1) != 0;
    const bool level3 = key.Level >= 2;
    // Checked before this character's events, but the characters before it have been sent by then.
    if (level3 && altGr == 0)
      throw std::runtime_error("the layout has no AltGr key");
    if (shifted) {
      XTestFakeKeyEvent(display, shift, True, delay);
      delay = 0;
    }
    if (level3) {
      XTestFakeKeyEvent(display, altGr, True, delay);
      delay = 0;
    }
    XTestFakeKeyEvent(display, key.Code, True, delay);
    XTestFakeKeyEvent(display, key.Code, False, 0);
    // Modifiers are released in the reverse order of their presses.
    if (level3)
      XTestFakeKeyEvent(display, altGr, False, 0);
    if (shifted)
      XTestFakeKeyEvent(display, shift, False, 0);
  }
  XSync(display, False);
}

bool XDisplay::HasWindowManager() {
  // Only checks that the property is set on the root; the window it names is not looked at.
  return !CardinalProperty(X(FDisplay), DefaultRootWindow(X(FDisplay)), "_NET_SUPPORTING_WM_CHECK")
              .empty();
}

unsigned long XDisplay::ReserveBottomStrip(int height) {
  Display* display = X(FDisplay);
  const int screenWidth = DisplayWidth(display, DefaultScreen(display));
  const int screenHeight = DisplayHeight(display, DefaultScreen(display));
  // A screen-wide window at the bottom edge, for example 800x40 at y 560 on an 800x600 screen with
  // height 40.
  const Window dock = XCreateSimpleWindow(display, DefaultRootWindow(display), 0,
                                          screenHeight - height, static_cast<unsigned>(screenWidth),
                                          static_cast<unsigned>(height), 0, 0, 0x404040);
  const Atom dockType = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&dockType), 1);
  // left, right, top, bottom, then the start and end of each edge's strip.
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screenWidth - 1};
  // On that screen the partial strut is bottom 40 across x 0 to 799.
  XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  // The first four values of the same array form the older _NET_WM_STRUT, for window managers that
  // read only that property.
  XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
  // A window manager that is still starting may let a window map unmanaged: until the work area
  // leaves the strip out, the dock is mapped again now and then.
  const bool reserved = PollUntil([&] {
    // Each round of the outer poll (60 s by default) maps the dock again, then gives the window
    // manager 500 ms to shrink the work area; with the numbers above the round succeeds once the
    // work area is 560 high.
    XUnmapWindow(display, dock);
    XMapWindow(display, dock);
    XSync(display, False);
    return PollUntil([&] { return WorkArea().height() == screenHeight - height; },
                     std::chrono::milliseconds(500));
  });
  // 0 on timeout; in either case the dock window stays until the connection closes.
  return reserved ? dock : 0;
}

QRect XDisplay::WorkArea() {
  // _NET_WORKAREA holds x, y, width and height for each desktop, and the first four are the first
  // desktop's.
  const std::vector<long> area =
      CardinalProperty(X(FDisplay), DefaultRootWindow(X(FDisplay)), "_NET_WORKAREA");
  if (area.size() < 4)
    return {};
  return QRect(static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
               static_cast<int>(area[3]));
}

bool XDisplay::HasFrameExtents(unsigned long window) {
  return CardinalProperty(X(FDisplay), window, "_NET_FRAME_EXTENTS").size() >= 4;
}

QRect XDisplay::FrameRect(unsigned long window) {
  const QRect client = ClientRect(window);
  // For example extents 2, 2, 20, 2 around a client at (100, 120) of 300x200 give a frame at (98,
  // 100) of 304x222.
  const std::vector<long> extents = CardinalProperty(X(FDisplay), window, "_NET_FRAME_EXTENTS");
  if (extents.size() < 4)
    return client;
  // left, right, top, bottom
  return client.adjusted(static_cast<int>(-extents[0]), static_cast<int>(-extents[2]),
                         static_cast<int>(extents[1]), static_cast<int>(extents[3]));
}

void XDisplay::RequestClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(X(FDisplay), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(X(FDisplay), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // NoEventMask delivers the message to the client that created the window; XFlush sends it
  // without waiting for the server.
  XSendEvent(X(FDisplay), window, False, NoEventMask, &event);
  XFlush(X(FDisplay));
}

QImage XDisplay::Grab(unsigned long window) {
  // A failed ClientRect gives an empty rectangle, and no image is requested for it.
  const QRect rect = ClientRect(window);
  if (rect.isEmpty())
    return {};
  XImage* image = XGetImage(X(FDisplay), window, 0, 0, static_cast<unsigned>(rect.width()),
                            static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  // Each pixel keeps its low 24 bits, with alpha forced opaque, as Format_RGB32 expects.
  QImage result(rect.width(), rect.height(), QImage::Format_RGB32);
  for (int y = 0; y < rect.height(); ++y)
    for (int x = 0; x < rect.width(); ++x)
      result.setPixel(x, y, 0xFF000000u | (static_cast<QRgb>(XGetPixel(image, x, y)) & 0xFFFFFFu));
  XDestroyImage(image);
  return result;
}

QImage XDisplay::Screenshot() {
  // The root window's client area is the whole screen, so this grabs everything shown.
  return Grab(DefaultRootWindow(X(FDisplay)));
}

namespace testdisplay_detail {

XvfbServer::XvfbServer(int width, int height) {
  // Both ends are close-on-exec; the write end reaches Xvfb through InheritedFd, and -displayfd
  // makes Xvfb choose a free display number and write it there.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  try {
    Process = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
        ChildOptions{.InheritedFd = pipeFds[1]});
  } catch (...) {
    // Both ends are closed when the child cannot be started, before the exception goes on.
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw;
  }
  // The parent drops its copy of the write end so that read sees end of file if Xvfb exits without
  // writing.
  close(pipeFds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  // Reads one byte at a time up to the newline; if this throws, Process is destroyed with the
  // half-built object, which kills and reaps Xvfb.
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
    number.push_back(c);
  close(pipeFds[0]);
  if (number.empty())
    throw std::runtime_error("Xvfb did not start");
  DisplayName = ":" + number;
}

}  // namespace testdisplay_detail

// Bases are built in declaration order, so XvfbServer sets DisplayName before XDisplay connects; a
// throw here likewise destroys XvfbServer and kills Xvfb.
VirtualDisplay::VirtualDisplay(int width, int height)
    : XvfbServer(width, height), XDisplay(DisplayName) {
  if (!IsOpen())
    throw std::runtime_error("cannot open display " + DisplayName);
}

void VirtualDisplay::EndServer() {
  // Signal sends nothing when Xvfb has already ended.
  Close();
  Process->Signal(SIGTERM);
}

}  // namespace testsupport
