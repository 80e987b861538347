// The whole road on a real X display (Xvfb): the desktop server and the kiosk run as real
// processes from program folders of their own, the start button is pressed with a synthesized
// mouse click, a card is typed into the kiosk with synthesized keystrokes at card reader speed,
// and the kiosk shows the guest's name, privilege, VIP flag and photo. A person's slow typing is
// not a card: each character is replayed to the focused control.
//
// The programs' widgets are read through the state probe (tests/e2e/probe), a Qt plugin loaded
// only into these test runs. The screen with the guest is kept as build/artifacts/e2e-guest.png.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "FirebirdTestSupport.h"

namespace {

constexpr int kWaitMs = 60000;
// The kiosk's scan interval here, and the pace of a card reader and of a person. The interval is
// set above its default so that a loaded test machine, which may deliver the reader's keys late,
// still sees one burst.
constexpr int kScanIntervalMs = 300;
constexpr unsigned long kReaderKeyGapMs = 15;
constexpr unsigned long kPersonKeyGapMs = 1000;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A loopback port that nobody listens on right now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool Accepting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

void WriteFile(const QString& path, const std::string& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(text.c_str());
}

// What the state probe last wrote about one program.
class ProgramState {
 public:
  ProgramState() = default;
  explicit ProgramState(QJsonObject root) : FRoot(std::move(root)) {}

  QJsonObject Widget(const QString& name) const {
    return FRoot["widgets"].toObject()[name].toObject();
  }
  std::string Text(const QString& name) const {
    return Widget(name)["text"].toString().toStdString();
  }
  bool Enabled(const QString& name) const { return Widget(name)["enabled"].toBool(); }
  bool Checked(const QString& name) const { return Widget(name)["checked"].toBool(); }
  int Colours(const QString& name) const { return Widget(name)["colours"].toInt(); }
  QString Focus() const { return FRoot["focus"].toString(); }
  // The characters that reached the focused widget, in order.
  QJsonArray Keys() const { return FRoot["keys"].toArray(); }
  std::string Dump() const {
    return QJsonDocument(FRoot).toJson(QJsonDocument::Indented).toStdString();
  }

 private:
  QJsonObject FRoot;
};

// One of the system's programs, run from a folder of its own with the state probe loaded.
class Program {
 public:
  Program(const QString& builtProgram, const QString& name) {
    FProgram = FFolder.filePath(name);
    FStateFile = FFolder.filePath("probe-state.json");
    if (!QFile::copy(builtProgram, FProgram))
      ADD_FAILURE() << "cannot copy " << builtProgram.toStdString();
  }
  ~Program() {
    if (FProcess.state() != QProcess::NotRunning) {
      FProcess.kill();
      FProcess.waitForFinished(kWaitMs);
    }
  }

  QString Folder() const { return FFolder.path(); }

  void Start() {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("QT_PLUGIN_PATH", TARNWELL_PROBE_PLUGIN_DIR);
    environment.insert("QT_QPA_GENERIC_PLUGINS", "tarnwellprobe");
    environment.insert("TARNWELL_PROBE_FILE", FStateFile);
    FProcess.setProcessEnvironment(environment);
    FProcess.setWorkingDirectory(FFolder.path());
    FProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    FProcess.start(FProgram, {});
    ASSERT_TRUE(FProcess.waitForStarted(kWaitMs)) << FProgram.toStdString();
  }

  ProgramState State() const {
    QFile file(FStateFile);
    if (!file.open(QIODevice::ReadOnly))
      return {};
    return ProgramState(QJsonDocument::fromJson(file.readAll()).object());
  }

  // Polls the probe's state until the condition holds or the deadline passes; the state last
  // seen is returned either way, so the caller's assertions say what was there.
  ProgramState Await(const std::function<bool(const ProgramState&)>& condition) const {
    const QDeadlineTimer deadline(kWaitMs);
    ProgramState state = State();
    while (!condition(state) && !deadline.hasExpired() && FProcess.state() == QProcess::Running) {
      QThread::msleep(20);  // another process's state: polled with a deadline
      state = State();
    }
    return state;
  }

  bool Running() const { return FProcess.state() == QProcess::Running; }

 private:
  QTemporaryDir FFolder;
  QString FProgram;
  QString FStateFile;
  QProcess FProcess;
};

// Synthesized input through XTest, as a keyboard, a card reader or a mouse would give it.
class Input {
 public:
  explicit Input(Display* display) : FDisplay(display) {}

  void Click(int x, int y) {
    XTestFakeMotionEvent(FDisplay, DefaultScreen(FDisplay), x, y, CurrentTime);
    XTestFakeButtonEvent(FDisplay, 1, True, 10);
    XTestFakeButtonEvent(FDisplay, 1, False, 10);
    XSync(FDisplay, False);
  }

  void Focus(Window window) {
    XRaiseWindow(FDisplay, window);
    XSetInputFocus(FDisplay, window, RevertToParent, CurrentTime);
    XSync(FDisplay, False);
  }

  // Types text, each key pressed gapMs after the one before (the X server keeps the pace), with
  // Shift where the keyboard layout needs it. "\r" is Enter.
  void Type(const std::string& text, unsigned long gapMs) {
    const KeyCode shift = XKeysymToKeycode(FDisplay, XK_Shift_L);
    for (const char ch : text) {
      const KeySym sym = ch == '\r' ? XK_Return : static_cast<KeySym>(ch);
      const KeyCode code = XKeysymToKeycode(FDisplay, sym);
      ASSERT_NE(code, 0) << "no key types " << ch;
      const bool shifted = XkbKeycodeToKeysym(FDisplay, code, 0, 0) != sym;
      if (shifted)
        XTestFakeKeyEvent(FDisplay, shift, True, gapMs);
      XTestFakeKeyEvent(FDisplay, code, True, shifted ? 0 : gapMs);
      XTestFakeKeyEvent(FDisplay, code, False, 0);
      if (shifted)
        XTestFakeKeyEvent(FDisplay, shift, False, 0);
    }
    XSync(FDisplay, False);
  }

  QImage Screenshot() {
    const Window root = DefaultRootWindow(FDisplay);
    XWindowAttributes attributes{};
    XGetWindowAttributes(FDisplay, root, &attributes);
    XImage* image =
        XGetImage(FDisplay, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr)
      return {};
    QImage result(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y)
      for (int x = 0; x < attributes.width; ++x)
        result.setPixel(x, y, 0xFF000000 | (XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return result;
  }

 private:
  Display* FDisplay;
};

QPoint Centre(const QJsonObject& widget) {
  return {widget["x"].toInt() + widget["width"].toInt() / 2,
          widget["y"].toInt() + widget["height"].toInt() / 2};
}

// How often the character reached the focused widget.
int Deliveries(const ProgramState& state, const QString& text) {
  int count = 0;
  for (const auto& key : state.Keys())
    count += key.toObject()["text"].toString() == text ? 1 : 0;
  return count;
}

TEST(GuestLookupTest, SwipedCardShowsTheGuestAndSlowTypingGoesToTheFocusedControl) {
  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "needs an X display (the test runs under xvfb-run)";
  Input input(display.get());

  testsupport::TestDatabaseCopy database;
  const int port = FreePort();
  const int loadBalancingPort = FreePort();
  ASSERT_NE(port, 0);

  Program server(TARNWELL_SERVER_PROGRAM, "TarnwellApplication");
  WriteFile(server.Folder() + "/Tarnwell.ini",
            "[Connection]\nDBName=" + database.Path() + "\n[Transport]\nIP=127.0.0.1\nPort=" +
                std::to_string(port) + "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=" +
                std::to_string(loadBalancingPort) + "\n");
  server.Start();

  // The server is prepared before its window shows; the start button is pressed like a user.
  ProgramState state = server.Await([](const ProgramState& s) {
    return s.Widget("Button1")["visible"].toBool() && s.Enabled("Button1");
  });
  ASSERT_TRUE(state.Enabled("Button1")) << state.Dump();
  EXPECT_FALSE(state.Enabled("Button2"));
  EXPECT_EQ(state.Widget("frmKVServer")["title"].toString().toStdString(), "PallwickServer");
  const QPoint start = Centre(state.Widget("Button1"));
  input.Click(start.x(), start.y());
  state = server.Await([](const ProgramState& s) { return s.Enabled("Button2"); });
  ASSERT_TRUE(state.Enabled("Button2")) << state.Dump();
  EXPECT_FALSE(state.Enabled("Button1"));
  const QDeadlineTimer listening(kWaitMs);
  while (!Accepting(port) && !listening.hasExpired())
    QThread::msleep(20);
  ASSERT_TRUE(Accepting(port)) << "the server does not serve on port " << port;

  Program kiosk(TARNWELL_KIOSK_PROGRAM, "LunaroVipcustomerInfo");
  WriteFile(kiosk.Folder() + "/LunaroVipcustomerInfo.ini",
            "[HOST]\nIP=127.0.0.1\nPORT=" + std::to_string(port) +
                "\n[CARDREADER]\nSCANINTERVAL=" + std::to_string(kScanIntervalMs) + "\n");
  kiosk.Start();
  state = kiosk.Await([](const ProgramState& s) {
    return s.Widget("Form1")["visible"].toBool() && s.Text("lblResult") != "";
  });
  ASSERT_EQ(state.Text("lblResult"), "Прокатайте карту гостя") << state.Dump();
  EXPECT_EQ(state.Widget("Form1")["title"].toString().toStdString(), "Карточка гостя");
  input.Focus(static_cast<Window>(state.Widget("Form1")["window"].toDouble()));
  state = kiosk.Await([](const ProgramState& s) { return s.Widget("Form1")["active"].toBool(); });
  ASSERT_TRUE(state.Widget("Form1")["active"].toBool()) << state.Dump();

  // A card reader: the track and Enter, well inside one scan interval a key.
  input.Type(";1001?\r", kReaderKeyGapMs);
  state = kiosk.Await([](const ProgramState& s) {
    return s.Text("lblResult") == "OK" && s.Colours("cxDBImage1") > 16;
  });
  EXPECT_EQ(state.Text("lblResult"), "OK") << state.Dump();
  EXPECT_EQ(state.Text("cxDBTextEdit2"), "Иванова Анна Сергеевна");
  EXPECT_EQ(state.Text("cxDBTextEdit1"), "Скидка 10%");
  EXPECT_TRUE(state.Checked("cxDBCheckBox1"));
  EXPECT_GT(state.Colours("cxDBImage1"), 16) << "the photo is not drawn";

  QDir().mkpath(TARNWELL_ARTIFACTS_DIR);
  const QString artifact = QString(TARNWELL_ARTIFACTS_DIR) + "/e2e-guest.png";
  EXPECT_TRUE(input.Screenshot().save(artifact)) << artifact.toStdString();

  // The next card replaces the guest: not VIP, another photo.
  input.Type(";1002?\r", kReaderKeyGapMs);
  state = kiosk.Await(
      [](const ProgramState& s) { return s.Text("cxDBTextEdit2") == "Петров Пётр Ильич"; });
  EXPECT_EQ(state.Text("cxDBTextEdit2"), "Петров Пётр Ильич") << state.Dump();
  EXPECT_EQ(state.Text("lblResult"), "OK");
  EXPECT_FALSE(state.Checked("cxDBCheckBox1"));
  EXPECT_GT(state.Colours("cxDBImage1"), 16);

  // The cards' characters were taken by the window: none reached the focused control.
  EXPECT_EQ(Deliveries(state, "1") + Deliveries(state, ";") + Deliveries(state, "\r"), 0)
      << state.Dump();

  // A person typing "1", "2" and Enter slowly: three one-key bursts, each taken by the window and
  // replayed to the focused control after the scan interval, once. No card is looked up.
  input.Type("12\r", kPersonKeyGapMs);
  state = kiosk.Await([&](const ProgramState& s) { return Deliveries(s, "\r") >= 1; });
  EXPECT_EQ(Deliveries(state, "1"), 1) << state.Dump();
  EXPECT_EQ(Deliveries(state, "2"), 1);
  EXPECT_EQ(Deliveries(state, "\r"), 1);
  for (const auto& key : state.Keys())
    EXPECT_EQ(key.toObject()["widget"].toString(), state.Focus()) << state.Dump();
  EXPECT_EQ(state.Text("cxDBTextEdit2"), "Петров Пётр Ильич") << "slow typing looked up a card";
  EXPECT_EQ(state.Text("lblResult"), "OK");

  EXPECT_TRUE(server.Running()) << "the server ended";
  EXPECT_TRUE(kiosk.Running()) << "the kiosk ended";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
