// The real kiosk program on an X display (a private Xvfb): a card typed with synthesized
// keystrokes is looked up at a guest server, and the guest with her photo appears on screen.
// The screenshot is kept as a test artifact.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr int kWaitMs = 60000;
constexpr QRgb kPhotoColour = 0xFFFF00FF;

struct TDisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;

// Waits for a line starting with prefix on the process's standard output; returns the rest.
std::string AwaitLine(QProcess& process, const std::string& prefix) {
  const QDeadlineTimer deadline(kWaitMs);
  while (!deadline.hasExpired()) {
    while (process.canReadLine()) {
      const std::string line = process.readLine().trimmed().toStdString();
      if (line.rfind(prefix, 0) == 0)
        return line.substr(prefix.size());
    }
    process.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  return "<nothing>";
}

std::string WindowName(Display* display, Window window) {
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

// The viewable top-level window with that title, or 0.
Window FindWindow(Display* display, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable && WindowName(display, children[i]) == title)
        found = children[i];
    }
    XFree(children);
  }
  return found;
}

// Types text as a keyboard does: each character's key, with Shift where the layout needs it.
void TypeWithXTest(Display* display, const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (const char ch : text) {
    const KeySym sym = ch == '\r' ? XK_Return : static_cast<KeySym>(ch);
    const KeyCode code = XKeysymToKeycode(display, sym);
    ASSERT_NE(code, 0) << "no key for " << ch;
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    if (shifted)
      XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted)
      XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XSync(display, False);
}

QImage Screenshot(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  QImage result(attributes.width, attributes.height, QImage::Format_RGB32);
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x)
      result.setPixel(x, y, 0xFF000000 | (XGetPixel(image, x, y) & 0xFFFFFF));
  XDestroyImage(image);
  return result;
}

int CountPhotoPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      const QRgb pixel = image.pixel(x, y);
      count += qRed(pixel) > 230 && qGreen(pixel) < 30 && qBlue(pixel) > 230 ? 1 : 0;
    }
  return count;
}

TEST(ProgramTest, SwipedCardShowsTheGuestWithPhoto) {
  TDisplayPtr display(XOpenDisplay(nullptr));
  if (!display)
    GTEST_SKIP() << "needs an X display";

  QProcess server;
  server.start(QString::fromUtf8(TARNWELL_GUEST_SERVER), {});
  ASSERT_TRUE(server.waitForStarted(kWaitMs));
  const std::string port = AwaitLine(server, "PORT ");
  ASSERT_NE(port, "<nothing>");

  // The program reads the settings file beside itself: a copy of it in a folder of its own.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString program = folder.filePath("LunaroVipcustomerInfo");
  ASSERT_TRUE(QFile::copy(QString::fromUtf8(TARNWELL_KIOSK_PROGRAM), program));
  QFile ini(folder.filePath("LunaroVipcustomerInfo.ini"));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(("[HOST]\nIP=127.0.0.1\nPORT=" + port + "\n").c_str());
  ini.close();

  QProcess kiosk;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "xcb");
  kiosk.setProcessEnvironment(environment);
  kiosk.setProcessChannelMode(QProcess::ForwardedChannels);
  kiosk.start(program, {});
  ASSERT_TRUE(kiosk.waitForStarted(kWaitMs));

  Window window = 0;
  const QDeadlineTimer shown(kWaitMs);
  while ((window = FindWindow(display.get(), "Карточка гостя")) == 0 && !shown.hasExpired())
    QThread::msleep(20);  // polling another process's window with a deadline
  ASSERT_NE(window, 0u) << "the kiosk window did not appear";
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);

  TypeWithXTest(display.get(), ";456=78?\r");
  EXPECT_EQ(AwaitLine(server, "CARD "), "456=78");

  QImage screen;
  const QDeadlineTimer drawn(kWaitMs);
  do {
    screen = Screenshot(display.get());
  } while (CountPhotoPixels(screen) < 1000 && !drawn.hasExpired() && (QThread::msleep(50), true));
  QDir().mkpath(QString::fromUtf8(TARNWELL_ARTIFACTS));
  const QString artifact = QString::fromUtf8(TARNWELL_ARTIFACTS) + "/kiosk-guest.png";
  screen.save(artifact);
  EXPECT_GE(CountPhotoPixels(screen), 1000) << "no photo on screen; see " << artifact.toStdString();

  kiosk.kill();
  kiosk.waitForFinished(kWaitMs);
  server.closeWriteChannel();
  EXPECT_TRUE(server.waitForFinished(kWaitMs));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
