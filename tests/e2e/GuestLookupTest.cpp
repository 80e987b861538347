// The whole road on a real X display (Xvfb): the desktop server and the kiosk run as real
// processes from program folders of their own, the start button is pressed with a synthesized
// mouse click, a card is typed into the kiosk with synthesized keystrokes at card reader speed,
// and the kiosk shows the guest's name, privilege, VIP flag and photo. A person's slow typing is
// not a card: each character is replayed to the focused control.
//
// The programs' widgets are read through the state probe (tests/e2e/probe), a Qt plugin loaded
// only into these test runs. The screen with the guest is kept as build/artifacts/e2e-guest.png.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FirebirdTestSupport.h"
#include "ServerPorts.h"
#include "TestDisplay.h"
#include "TestFolders.h"
#include "TestProcess.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWait = 60s;
// The kiosk's scan interval here, and the pace of a card reader and of a person. The interval is
// set above its default so that a loaded test machine, which may deliver the reader's keys late,
// still sees one burst.
constexpr int kScanIntervalMs = 300;
constexpr unsigned long kReaderKeyGapMs = 15;
constexpr unsigned long kPersonKeyGapMs = 1000;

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
  Program(const std::string& builtProgram, const std::string& name)
      : FFolder(builtProgram, name), FStateFile(FFolder.File("probe-state.json")) {}

  const testsupport::TestProgramFolder& Folder() const { return FFolder; }

  void Start() {
    FProcess = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{FFolder.Program()},
        testsupport::ChildOptions{
            .Environment = {"QT_QPA_PLATFORM=xcb", "QT_PLUGIN_PATH=" TARNWELL_PROBE_PLUGIN_DIR,
                            "QT_QPA_GENERIC_PLUGINS=tarnwellprobe",
                            "TARNWELL_PROBE_FILE=" + FStateFile},
            .WorkingDirectory = FFolder.Path()});
  }

  ProgramState State() const {
    QFile file(QString::fromStdString(FStateFile));
    if (!file.open(QIODevice::ReadOnly))
      return {};
    return ProgramState(QJsonDocument::fromJson(file.readAll()).object());
  }

  // Polls the probe's state until the condition holds or the deadline passes; the state last
  // seen is returned either way, so the caller's assertions say what was there.
  ProgramState Await(const std::function<bool(const ProgramState&)>& condition) {
    ProgramState state = State();
    testsupport::PollUntil(
        [&] {
          state = State();
          return condition(state) || !Running();
        },
        kWait);
    return state;
  }

  bool Running() { return FProcess != nullptr && FProcess->Running(); }
  testsupport::ChildProcess& Process() { return *FProcess; }

 private:
  testsupport::TestProgramFolder FFolder;
  std::string FStateFile;
  std::unique_ptr<testsupport::ChildProcess> FProcess;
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
  testsupport::XDisplay display;
  ASSERT_TRUE(display.IsOpen()) << "needs an X display (the test runs under xvfb-run)";

  testsupport::TestDatabaseCopy database;

  // The server is prepared before its window shows; the start button is pressed like a user.
  // Pressed again in a new program on new ports when another process held one.
  std::unique_ptr<Program> server;
  ProgramState state;
  const int port = testsupport::StartOnServerPorts(2, [&](const std::vector<int>& ports) {
    server.reset();
    server = std::make_unique<Program>(TARNWELL_SERVER_PROGRAM, "TarnwellApplication");
    server->Folder().WriteFile(
        "Tarnwell.ini",
        "[Connection]\nDBName=" + database.Path() +
            "\n[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(ports[0]) +
            "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=" + std::to_string(ports[1]) + "\n");
    server->Start();
    state = server->Await([](const ProgramState& s) {
      return s.Widget("Button1")["visible"].toBool() && s.Enabled("Button1");
    });
    if (!state.Enabled("Button1"))
      throw std::runtime_error("the start button is not ready:\n" + state.Dump());
    EXPECT_FALSE(state.Enabled("Button2"));
    EXPECT_EQ(state.Widget("frmKVServer")["title"].toString().toStdString(), "PallwickServer");
    const QPoint start = Centre(state.Widget("Button1"));
    display.Click(start.x(), start.y());
    if (!testsupport::AwaitListening(server->Process(), ports, kWait))
      throw std::runtime_error("the server does not listen on its ports");
  })[0];
  state = server->Await([](const ProgramState& s) { return s.Enabled("Button2"); });
  ASSERT_TRUE(state.Enabled("Button2")) << state.Dump();
  EXPECT_FALSE(state.Enabled("Button1"));

  Program kiosk(TARNWELL_KIOSK_PROGRAM, "LunaroVipcustomerInfo");
  kiosk.Folder().WriteFile("LunaroVipcustomerInfo.ini",
                           "[HOST]\nIP=127.0.0.1\nPORT=" + std::to_string(port) +
                               "\n[CARDREADER]\nSCANINTERVAL=" + std::to_string(kScanIntervalMs) +
                               "\n");
  kiosk.Start();
  state = kiosk.Await([](const ProgramState& s) {
    return s.Widget("Form1")["visible"].toBool() && s.Text("lblResult") != "";
  });
  ASSERT_EQ(state.Text("lblResult"), "Прокатайте карту гостя") << state.Dump();
  EXPECT_EQ(state.Widget("Form1")["title"].toString().toStdString(), "Карточка гостя");
  display.Focus(static_cast<unsigned long>(state.Widget("Form1")["window"].toDouble()));
  state = kiosk.Await([](const ProgramState& s) { return s.Widget("Form1")["active"].toBool(); });
  ASSERT_TRUE(state.Widget("Form1")["active"].toBool()) << state.Dump();

  // A card reader: the track and Enter, well inside one scan interval a key.
  display.Type(";1001?\r", kReaderKeyGapMs);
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
  EXPECT_TRUE(display.Screenshot().save(artifact)) << artifact.toStdString();

  // The next card replaces the guest: not VIP, another photo.
  display.Type(";1002?\r", kReaderKeyGapMs);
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
  display.Type("12\r", kPersonKeyGapMs);
  state = kiosk.Await([&](const ProgramState& s) { return Deliveries(s, "\r") >= 1; });
  EXPECT_EQ(Deliveries(state, "1"), 1) << state.Dump();
  EXPECT_EQ(Deliveries(state, "2"), 1);
  EXPECT_EQ(Deliveries(state, "\r"), 1);
  for (const auto& key : state.Keys())
    EXPECT_EQ(key.toObject()["widget"].toString(), state.Focus()) << state.Dump();
  EXPECT_EQ(state.Text("cxDBTextEdit2"), "Петров Пётр Ильич") << "slow typing looked up a card";
  EXPECT_EQ(state.Text("lblResult"), "OK");

  EXPECT_TRUE(server->Running()) << "the server ended";
  EXPECT_TRUE(kiosk.Running()) << "the kiosk ended";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
