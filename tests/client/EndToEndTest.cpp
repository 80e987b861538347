// The kiosk window against the real server core and the venue's test database over loopback:
// cards go through the window's capture, the lookup through the "ZIPPED" transport of the
// desktop server, the stored procedure through an embedded attachment to a fresh copy.
#include <filesystem>
#include <fstream>
#include <memory>

#include "FirebirdTestSupport.h"
#include "KioskFixture.h"
#include "System.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "udmKVServer.h"

namespace kiosk_test {
namespace {

// The server core reads "Tarnwell.ini" beside the running program; the tests of this program
// take turns (a resource lock) and remove it again.
std::filesystem::path ServerSettingsFile() {
  // The path depends only on the running program, so every test of this program writes and removes
  // the same file.
  return std::filesystem::path(ProgramPath()).parent_path() / "Tarnwell.ini";
}

class EndToEndTest : public TKioskTest<TKioskForm> {
 protected:
  // The server settings are written before TdmKVServer is built and initialised. Port=0 lets the
  // system pick a free port, which is read back through ServerPort.
  void SetUp() override {
    TKioskTest::SetUp();
    WriteFile(ServerSettingsFile(),
              "[Connection]\nDBName=" + FDatabase.Path() +
                  "\n[Transport]\nIP=127.0.0.1\nPort=0\n[LoadBalancingTransport]\nIP=127.0.0.1\n"
                  "Port=0\n[FileService]\nFileServiceRootPath=" +
                  (Folder() / "Files/").string() + "\n");
    // "ZIPPED" is also the stream format of the direct client in
    // ErrorTextOfTheServerIsShownUnchanged; both sides must agree on it.
    FServer = std::make_unique<TdmKVServer>(nullptr, "ZIPPED");
    FServer->InitServer();
    FServer->SetActive(true);
    // The window reads this ini when it is built, so it must exist before any test calls
    // CreateShownForm; it names the port the server actually bound.
    WriteFile(IniPath(), "[HOST]\nIP=127.0.0.1\nPORT=" + std::to_string(ServerPort()) + "\n");
  }
  // The base TearDown deletes the window first, then the server is destroyed, then the shared
  // settings file is removed.
  void TearDown() override {
    TKioskTest::TearDown();
    FServer.reset();
    std::filesystem::remove(ServerSettingsFile());
  }

  // Binding 0's real port; it changes whenever the server is activated again with Port=0.
  int ServerPort() { return FServer->kbmMWTCPIPIndyServerTransport->BoundPort(0); }

  // Swipes the card through the window and waits until its answer is shown.
  void Swipe(TKioskForm& form, const std::string& card) {
    // The caption is emptied first, so the wait sees a new answer even when it is the same "OK" as
    // before.
    form.lblResult->SetCaption("");
    // The card text is framed by ';' and '?', and '\r' ends the input.
    Type(FEditor, QString::fromStdString(";" + card + "?\r"));
    // The lookup counts as done once a caption is shown and Timer1 is off.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !form.lblResult->Caption().empty() && !form.Timer1->Enabled(); }, kWaitMs));
  }

  // Watches the window at every attempt of its transport, while the request runs.
  void WatchAttempts(TKioskForm& form) {
    // Called at each transport attempt while the request runs, so it records what the window shows
    // mid-request.
    form.Transport->OnAttempt = [this, &form](int) {
      FCursors.push_back(Screen->Cursor());
      FNamesDuringRequest.push_back(form.cxDBTextEdit2->Text());
    };
  }

  testsupport::TestDatabaseCopy FDatabase;
  std::unique_ptr<TdmKVServer> FServer;
  std::vector<TCursor> FCursors;
  std::vector<std::string> FNamesDuringRequest;
};

TEST_F(EndToEndTest, GuestWithPhotoIsShown) {
  auto& form = CreateShownForm();
  WatchAttempts(form);
  Swipe(form, testsupport::kCardVip);
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Иванова Анна Сергеевна");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "Скидка 10%");
  EXPECT_TRUE(form.cxDBCheckBox1->Checked());
  EXPECT_TRUE(form.cxDBImage1->HasPicture()) << "JPEG photo";
  // A single hourglass: one attempt, busy during it.
  EXPECT_EQ(FCursors, std::vector<TCursor>{crHourGlass});

  Swipe(form, testsupport::kCardPng);
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Петров Пётр Ильич");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_TRUE(form.cxDBImage1->HasPicture()) << "PNG photo";
  // back() is the last attempt of the second swipe, taken while that request ran.
  EXPECT_EQ(FNamesDuringRequest.back(), "") << "the previous guest is gone before the request";
  EXPECT_EQ(FCursors, std::vector<TCursor>(2, crHourGlass));
}

TEST_F(EndToEndTest, SeveralRowsShowTheFirst) {
  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardSeveralRows);
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  EXPECT_EQ(form.t->RecordCount(), 2);
  EXPECT_EQ(form.t->RecNo(), 1);
  EXPECT_EQ(form.cxDBTextEdit2->Text(), form.t->FieldByName("NAME").AsString());
  EXPECT_NE(form.cxDBTextEdit2->Text().find("Сидоренко"), std::string::npos);
}

TEST_F(EndToEndTest, UnknownCardShowsEmptyFieldsAndOk) {
  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardVip);
  Swipe(form, testsupport::kCardUnknown);
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

TEST_F(EndToEndTest, GuestWithoutVipFlagAndPhoto) {
  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardNullVip);
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  EXPECT_NE(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

// The blocked card is asked for directly with the same user the window sends, so the exact server
// answer is known before the window shows it.
TEST_F(EndToEndTest, ErrorTextOfTheServerIsShownUnchanged) {
  // What the server answers for the blocked card, asked directly.
  TkbmMWTCPIPIndyClientTransport transport(nullptr);
  TkbmMWSimpleClient client(nullptr);
  transport.Port = ServerPort();
  transport.StreamFormat = "ZIPPED";
  transport.VerifyTransfer = true;
  client.SetTransport(&transport);
  client.Username = "_resources_";
  client.Password = "946";
  const std::string answer =
      client
          .Request("VORMEX_QUERYSERVICE", "kbmMW_1.0", "GET_VIPCUSTOMERBYCARDDATA",
                   {Variant(std::string(testsupport::kCardBlocked))})
          .AsString();
  ASSERT_NE(answer.find(testsupport::kBlockedCardMessage), std::string::npos) << answer;

  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardVip);
  Swipe(form, testsupport::kCardBlocked);
  // The caption equals the direct answer exactly, so the window passes the server's text through
  // unchanged.
  EXPECT_EQ(form.lblResult->Caption(), answer);
  EXPECT_FALSE(form.t->Active());
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
  EXPECT_TRUE(FErrors.Messages.empty()) << "no dialog";
}

// MaxRetries 3 gives four attempts, the first plus three retries, and each attempt must see the
// hourglass.
TEST_F(EndToEndTest, StoppedServerShowsTheTransportsMessageAfterItsRetries) {
  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardVip);
  FServer->SetActive(false);
  form.Transport->MaxRetries = 3;
  WatchAttempts(form);
  Swipe(form, testsupport::kCardVip);
  EXPECT_EQ(form.lblResult->Caption(), "Connection lost.");
  EXPECT_EQ(FCursors, std::vector<TCursor>(4, crHourGlass)) << "busy through every attempt";
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());

  FServer->SetActive(true);
  // The reactivated server bound a new port because of Port=0, so the window's transport is
  // pointed at it before the next swipe.
  form.Transport->Port = ServerPort();
  Swipe(form, testsupport::kCardVip);
  EXPECT_EQ(form.lblResult->Caption(), "OK") << "the next lookup connects again";
}

TEST_F(EndToEndTest, ClearRestoresThePrompt) {
  auto& form = CreateShownForm();
  Swipe(form, testsupport::kCardVip);
  form.btnClear->Click();
  EXPECT_EQ(form.lblResult->Caption(), "Прокатайте карту гостя");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

}  // namespace
}  // namespace kiosk_test
