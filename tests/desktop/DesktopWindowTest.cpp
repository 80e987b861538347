#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "CoreTestSupport.h"
#include "Forms.h"
#include "FormsTestSupport.h"
#include "System.h"
#include "TestProcess.h"
#include "kbmMWServer.h"
#include "udmKVServer.h"
#include "ufrmKVServer.h"

using core_test::Client;
using core_test::MainPort;
using core_test::ProgramFolder;
using core_test::ServingSettings;
using core_test::SettingsFile;
using core_test::WriteSettingsFile;
using forms_test::MessageBoxAnswerer;
using forms_test::WaitFor;
using testsupport::AcceptsOnLoopback;

namespace {

// A listening socket on a loopback port the system chooses: a port no transport can take.
class HeldPort {
 public:
  HeldPort() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FSocket, 1) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot hold a loopback port");
    FPort = ntohs(address.sin_port);
  }
  ~HeldPort() { Release(); }
  void Release() {
    if (FSocket >= 0)
      close(FSocket);
    FSocket = -1;
  }
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// The settings of a serving server whose main transport listens on the given port.
std::string SettingsWithMainPort(const std::string& database, int port) {
  return "[Connection]\nDBName=" + database +
         "\n[Transport]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
         "\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n[FileService]\n"
         "FileServiceRootPath=" +
         (ProgramFolder() / "Files/").string() + "\n";
}

bool LookupAnswers(const std::string& expected) {
  Client client(MainPort(*dmKVServer), "ZIPPED");
  return client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)}).AsString() ==
         expected;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Korvane Server");
  }

  void TearDown() override {
    // The program's end: the window, then the data module.
    Application->DestroyComponents();
    dmKVServer = nullptr;
    frmKVServer = nullptr;
  }

  // What the main block creates, in its order; the window is shown as Run shows it.
  void CreateProgram(bool show = true) {
    Application->CreateForm(dmKVServer, "ZIPPED");
    Application->CreateForm(frmKVServer);
    if (show)
      frmKVServer->Show();
  }

  void ExpectReady() {
    EXPECT_TRUE(frmKVServer->Button1->Enabled());
    EXPECT_FALSE(frmKVServer->Button2->Enabled());
  }

  void Press(TButton* button) { QTest::mouseClick(button->Widget(), Qt::LeftButton); }

  // The program seems to lie in a folder of its own: its settings file goes there.
  core_test::ProgramFolderScope Folder;
  testsupport::TestDatabaseCopy Database;
};

TEST_F(DesktopWindowTest, WindowAsDesigned) {
  WriteSettingsFile(ServingSettings(Database.Path()));
  CreateProgram();
  EXPECT_EQ(Application->MainForm(), frmKVServer);
  EXPECT_EQ(frmKVServer->Caption(), "PallwickServer");
  EXPECT_EQ(frmKVServer->ClientWidth(), 243);
  EXPECT_EQ(frmKVServer->ClientHeight(), 216);
  auto* start = frmKVServer->Widget()->findChild<QPushButton*>("Button1");
  auto* stop = frmKVServer->Widget()->findChild<QPushButton*>("Button2");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(start->text(), "Стартовать сервер");
  EXPECT_EQ(stop->text(), "Остановить");
  EXPECT_EQ(start->geometry(), QRect(8, 8, 226, 106));
  EXPECT_EQ(stop->geometry(), QRect(8, 120, 226, 37));
  EXPECT_EQ(frmKVServer->Button1->TabOrder(), 0);
  EXPECT_EQ(frmKVServer->Button2->TabOrder(), 1);
  ExpectReady();
}

TEST_F(DesktopWindowTest, StartStopStartSwitchesServingAndAlternatesTheButtons) {
  MessageBoxAnswerer answerer;
  WriteSettingsFile(ServingSettings(Database.Path()));
  CreateProgram();
  EXPECT_FALSE(dmKVServer->Active());
  ExpectReady();

  Press(frmKVServer->Button1);
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_FALSE(frmKVServer->Button1->Enabled());
  EXPECT_TRUE(frmKVServer->Button2->Enabled());
  EXPECT_TRUE(LookupAnswers("OK"));

  Press(frmKVServer->Button2);
  EXPECT_FALSE(dmKVServer->Active());
  ExpectReady();

  Press(frmKVServer->Button1);
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_FALSE(frmKVServer->Button1->Enabled());
  EXPECT_TRUE(frmKVServer->Button2->Enabled());
  EXPECT_TRUE(LookupAnswers("OK"));
  // InitServer ran once, when the window was created: no press prepared the server again (a
  // second preparation fails at the first registration, and nothing failed).
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_THROW(dmKVServer->InitServer(), Exception);
}

TEST_F(DesktopWindowTest, UnwritableSettingsFileShowsOneErrorBoxThenTheReadyWindow) {
  MessageBoxAnswerer answerer;
  // The program's folder is gone: the settings file reads as empty and cannot be written back.
  const std::string folder = (ProgramFolder() / "removed").string();
  SetProgramPathOverride(folder + "/TarnwellApplication");
  CreateProgram(false);
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  const forms_test::ShownBox& box = answerer.Boxes()[0];
  EXPECT_EQ(box.Caption, "Korvane Server");
  EXPECT_EQ(box.Icon, QMessageBox::Critical);
  EXPECT_TRUE(box.OnlyOk);
  EXPECT_EQ(box.Text, "Unable to write to " + folder + "/Tarnwell.ini");
  // The box came before the window.
  EXPECT_TRUE(box.VisibleWindows.empty());
  EXPECT_EQ(Application->MainForm(), frmKVServer);
  ExpectReady();
  EXPECT_FALSE(dmKVServer->Active());
  // The main block's Run opens the window all the same.
  bool shown = false;
  QTimer::singleShot(0, [&] {
    shown = frmKVServer->Widget()->isVisible();
    frmKVServer->Close();
  });
  Application->Run();
  EXPECT_TRUE(shown);
  EXPECT_EQ(answerer.Boxes().size(), 1u);
}

TEST_F(DesktopWindowTest, DatabaseDownShowsTheErrorAndStartStillServes) {
  MessageBoxAnswerer answerer;
  const std::string missing = (ProgramFolder() / "no-such-folder" / "venue.fdb").string();
  WriteSettingsFile(ServingSettings(missing));
  CreateProgram();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].Caption, "Korvane Server");
  EXPECT_NE(answerer.Boxes()[0].Text.find(missing), std::string::npos) << answerer.Boxes()[0].Text;
  ExpectReady();

  Press(frmKVServer->Button1);
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_FALSE(frmKVServer->Button1->Enabled());
  EXPECT_TRUE(frmKVServer->Button2->Enabled());
  // Served: the lookup answers the database's error.
  Client client(MainPort(*dmKVServer), "ZIPPED");
  const Variant answer = client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)});
  EXPECT_NE(answer.AsString().find(missing), std::string::npos) << answer.AsString();
  EXPECT_EQ(answerer.Boxes().size(), 1u);
}

TEST_F(DesktopWindowTest, StartThatFailsLeavesBothButtonsAsTheyWere) {
  MessageBoxAnswerer answerer;
  HeldPort held;
  WriteSettingsFile(SettingsWithMainPort(Database.Path(), held.Port()));
  CreateProgram();
  ASSERT_TRUE(answerer.Boxes().empty());

  Press(frmKVServer->Button1);
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].Caption, "Korvane Server");
  EXPECT_FALSE(answerer.Boxes()[0].Text.empty());
  EXPECT_FALSE(dmKVServer->Active());
  ExpectReady();

  // The press can be repeated once the port is free.
  held.Release();
  Press(frmKVServer->Button1);
  EXPECT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_TRUE(dmKVServer->Active());
  EXPECT_FALSE(frmKVServer->Button1->Enabled());
  EXPECT_TRUE(frmKVServer->Button2->Enabled());
}

TEST_F(DesktopWindowTest, ResizingKeepsTheButtonsAnchored) {
  WriteSettingsFile(ServingSettings(Database.Path()));
  CreateProgram();
  frmKVServer->Widget()->resize(400, 300);
  ASSERT_TRUE(WaitFor([] { return frmKVServer->ClientWidth() == 400; }));
  QApplication::processEvents();
  // Start: the same distance from all four edges, so it grows with the window.
  EXPECT_EQ(frmKVServer->Button1->Widget()->geometry(), QRect(8, 8, 383, 190));
  // Stop: the same height and the same distance from the left, right and bottom edges.
  EXPECT_EQ(frmKVServer->Button2->Widget()->geometry(), QRect(8, 204, 383, 37));
  frmKVServer->Widget()->resize(200, 180);
  QApplication::processEvents();
  EXPECT_EQ(frmKVServer->Button1->Widget()->geometry(), QRect(8, 8, 183, 70));
  EXPECT_EQ(frmKVServer->Button2->Widget()->geometry(), QRect(8, 84, 183, 37));
}

}  // namespace

namespace {

// Holds each request on the server until the test releases it. The hold ends by itself after
// a while, so that a build whose stop keeps the test from releasing it ends instead of hanging.
class RequestHold {
 public:
  void Hold() {
    std::unique_lock lock(FLock);
    FEntered = true;
    FWake.notify_all();
    FWake.wait_for(lock, std::chrono::seconds(30), [this] { return FReleased; });
  }
  bool WaitEntered() {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, std::chrono::seconds(60), [this] { return FEntered; });
  }
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FWake.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FEntered = false;
  bool FReleased = false;
};

TEST_F(DesktopWindowTest, StopClosesThePortsAtOnceAndTheWindowAnswersWhileRequestsEnd) {
  MessageBoxAnswerer answerer;
  WriteSettingsFile(ServingSettings(Database.Path()));
  CreateProgram();
  RequestHold hold;
  dmKVServer->kbmMWServer->OnServeRequest = [&hold](TObject*, TMemoryStream*, TkbmMWCustomService*,
                                                    const TkbmMWClientIdentity&,
                                                    const TVariantArray&) { hold.Hold(); };
  Press(frmKVServer->Button1);
  ASSERT_TRUE(dmKVServer->Active());
  const int mainPort = MainPort(*dmKVServer);
  const int balancingPort = core_test::LoadBalancingPort(*dmKVServer);

  std::string answer;
  std::thread request([&] {
    Client client(mainPort, "ZIPPED");
    answer = client.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(testsupport::kCardVip)});
  });
  ASSERT_TRUE(hold.WaitEntered());

  // What the window's message loop sees while the press of the stop button has not returned.
  struct {
    bool Ticked = false;
    bool MainRefused = false;
    bool BalancingRefused = false;
    bool ButtonsLocked = false;
    bool StillActive = false;
  } during;
  bool pressing = false;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (!pressing || during.Ticked)
      return;
    during.Ticked = true;
    during.MainRefused = !AcceptsOnLoopback(mainPort);
    during.BalancingRefused = !AcceptsOnLoopback(balancingPort);
    during.ButtonsLocked = !frmKVServer->Button1->Enabled() && !frmKVServer->Button2->Enabled();
    during.StillActive = dmKVServer->Active();
    hold.Release();
  });
  tick.start(10);
  pressing = true;
  Press(frmKVServer->Button2);
  pressing = false;
  hold.Release();
  request.join();

  EXPECT_TRUE(during.Ticked);
  EXPECT_TRUE(during.MainRefused);
  EXPECT_TRUE(during.BalancingRefused);
  EXPECT_TRUE(during.ButtonsLocked);
  EXPECT_TRUE(during.StillActive);
  // The running request got its answer; then the stop ended and the buttons flipped.
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(dmKVServer->Active());
  ExpectReady();
  EXPECT_TRUE(answerer.Boxes().empty());
}

TEST_F(DesktopWindowTest, ClosingWhileServingEndsTheLoopWithoutStopping) {
  MessageBoxAnswerer answerer;
  WriteSettingsFile(ServingSettings(Database.Path()));
  CreateProgram(false);
  QTimer::singleShot(0, [] {
    frmKVServer->Button1->Click();
    frmKVServer->Close();
  });
  Application->Run();
  // No question was asked and serving was not switched off: the data module's end stops it.
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_TRUE(dmKVServer->Active());
  const int port = MainPort(*dmKVServer);
  Application->DestroyComponents();
  EXPECT_EQ(dmKVServer, nullptr);
  EXPECT_THROW(Client(port, "ZIPPED").Call("GET_VIPCUSTOMERBYCARDDATA", {Variant("1001")}),
               Exception);
}

}  // namespace
