// Guest lookups of the kiosk window over a real loopback connection to a middleware server whose
// guest service answers what each test sets.
#include <mutex>

#include "KioskFixture.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWCustomService.h"
#include "kbmMWServer.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "kbmMemTable.h"

namespace kiosk_test {
namespace {

// What the guest service answers and what it received. The service runs on the server's
// threads, the test on the main thread: all of it under FLock.
class TGuestScript {
 public:
  // Setting rows also clears any error text, so the next lookup answers with a table again.
  void AnswerRows(TkbmTableContent rows) {
    std::lock_guard lock(FLock);
    FRows = std::move(rows);
    FErrorText.clear();
  }
  // While the error text is not empty, Serve returns it instead of the rows.
  void AnswerText(std::string text) {
    std::lock_guard lock(FLock);
    FErrorText = std::move(text);
  }
  // Copies are returned, so the caller reads them after the lock is released.
  std::vector<std::string> Cards() {
    std::lock_guard lock(FLock);
    return FCards;
  }
  std::vector<TkbmMWClientIdentity> Identities() {
    std::lock_guard lock(FLock);
    return FIdentities;
  }

  // The card and identity are recorded before the answer is chosen, so a test sees every lookup,
  // including those answered with error text.
  Variant Serve(const std::string& card, const TkbmMWClientIdentity& identity,
                TMemoryStream& result) {
    std::lock_guard lock(FLock);
    FCards.push_back(card);
    FIdentities.push_back(identity);
    if (!FErrorText.empty())
      return Variant(FErrorText);
    // The rows are written to the result stream in the binary format, and "OK" tells the window
    // that the stream holds the table.
    TkbmMemTable table(nullptr);
    table.LoadContent(FRows);
    TkbmMWBinaryStreamFormat format(nullptr);
    table.SaveToStreamViaFormat(result, format);
    return Variant(std::string("OK"));
  }

 private:
  std::mutex FLock;
  TkbmTableContent FRows;
  std::string FErrorText;
  std::vector<std::string> FCards;
  std::vector<TkbmMWClientIdentity> FIdentities;
};

// One script is shared by every test and outlives each one. SetUp resets the rows, but cards and
// identities pile up across tests, which is why SwipeAndWait counts first.
TGuestScript gScript;

class TGuestService : public TkbmMWSimpleService {
 public:
  using TkbmMWSimpleService::TkbmMWSimpleService;
  static std::string GetPrefServiceName() { return "VORMEX_QUERYSERVICE"; }

  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override {
    // Any other function, or any argument count other than one, is raised as not available, so the
    // window's request must match exactly.
    if (Func != "GET_VIPCUSTOMERBYCARDDATA" || Args.size() != 1)
      kbmMWRaiseFunctionNotAvailable(Func);
    return gScript.Serve(Args[0].AsString(), ClientIdent, *FResultStream);
  }
};

TFieldDefs GuestFields() {
  return {{"NAME", TFieldType::ftString, 100, false},
          {"BENEFITNAME", TFieldType::ftString, 100, false},
          {"ISVIP", TFieldType::ftInteger, 0, false},
          {"PHOTO", TFieldType::ftBlob, 0, false}};
}

// Builds one row in GuestFields order; every guest gets the same photo bytes.
std::vector<Variant> Guest(const char* name, const char* benefit, int vip) {
  // A 2 x 1 BMP: enough for a picture to be there.
  const TBytes bmp = {0x42, 0x4D, 0x3E, 0, 0, 0, 0,    0,    0, 0, 0x36, 0,    0,    0, 0x28, 0,
                      0,    0,    0x02, 0, 0, 0, 0x01, 0,    0, 0, 0x01, 0,    0x18, 0, 0,    0,
                      0,    0,    0x08, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0,    0, 0,    0,
                      0,    0,    0,    0, 0, 0, 0xFF, 0,    0, 0, 0xFF, 0,    0,    0};
  return {Variant(std::string(name)), Variant(std::string(benefit)), Variant(vip), Variant(bmp)};
}

class LookupTest : public TKioskTest<TKioskForm> {
 protected:
  // The server listens on loopback port 0, and the ini names only the port that was actually
  // bound; the window is built later, in each test.
  void SetUp() override {
    TKioskTest::SetUp();
    // Clears rows and error text left by the previous test, since gScript is global.
    gScript.AnswerRows({GuestFields(), {}});
    FServer.RegisterServiceByName<TGuestService>("VORMEX_QUERYSERVICE", false);
    FTransport.Bindings[0].IP = "127.0.0.1";
    FTransport.Bindings[0].Port = 0;
    FTransport.StreamFormat = "ZIPPED";
    FTransport.VerifyTransfer = true;
    FTransport.SetServer(&FServer);
    FServer.SetActive(true);
    WriteFile(IniPath(), "[HOST]\nPORT=" + std::to_string(FTransport.BoundPort(0)) + "\n");
  }
  // The window is deleted before the server stops.
  void TearDown() override {
    TKioskTest::TearDown();
    FServer.SetActive(false);
  }

  // A card through the window's capture: the reader's characters and Enter.
  void SwipeAndWait(TKioskForm& form, const char* track) {
    // The count before the swipe, so the wait needs a new card and is not satisfied by cards from
    // earlier lookups.
    const std::size_t before = gScript.Cards().size();
    FStatusBefore = form.lblResult->Caption();
    Type(FEditor, QString::fromUtf8(track) + u'\r');
    // Done once the service has received the card and Timer1 is off.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return gScript.Cards().size() > before && !form.Timer1->Enabled(); }, kWaitMs));
  }

  // Watches every attempt of the transport: what the window shows while the request runs.
  void WatchAttempts(TKioskForm& form) {
    // Records the cursor and the name field at each attempt, while the request is still running.
    form.Transport->OnAttempt = [this, &form](int) {
      FCursors.push_back(Screen->Cursor());
      FNamesDuringRequest.push_back(form.cxDBTextEdit2->Text());
    };
  }

  TkbmMWServer FServer{nullptr};
  TkbmMWTCPIPIndyServerTransport FTransport{nullptr};
  std::string FStatusBefore;
  std::vector<TCursor> FCursors;
  std::vector<std::string> FNamesDuringRequest;
};

// ";456=78?" reaches the service as "456=78", without the framing characters; the identity checks
// show which user the window sends.
TEST_F(LookupTest, GuestWithOneRowIsShownWithOk) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Петров Пётр", "Скидка 10%", 1)}});
  WatchAttempts(form);
  SwipeAndWait(form, ";456=78?");
  EXPECT_EQ(gScript.Cards().back(), "456=78");
  EXPECT_EQ(gScript.Identities().back().Username, "_resources_");
  EXPECT_EQ(gScript.Identities().back().Password, "946");
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Петров Пётр");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "Скидка 10%");
  EXPECT_TRUE(form.cxDBCheckBox1->Checked());
  EXPECT_TRUE(form.cxDBImage1->HasPicture());
  EXPECT_EQ(FCursors, std::vector<TCursor>{crHourGlass});
  // Returns to the default cursor only after the message loop runs.
  EXPECT_TRUE(QTest::qWaitFor([] { return Screen->Cursor() == crDefault; }, kWaitMs))
      << "the default cursor is back once the message loop runs";
}

TEST_F(LookupTest, SeveralRowsShowTheFirst) {
  auto& form = CreateShownForm();
  gScript.AnswerRows(
      {GuestFields(), {Guest("Первый", "A", 0), Guest("Второй", "B", 1), Guest("Третий", "", 0)}});
  SwipeAndWait(form, ";1?");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Первый");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  // RecNo is 1-based: the first of the three rows is current.
  EXPECT_EQ(form.t->RecNo(), 1);
}

TEST_F(LookupTest, NoRowsShowEmptyFieldsAndOk) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Прежний", "X", 1)}});
  SwipeAndWait(form, ";1?");
  gScript.AnswerRows({GuestFields(), {}});
  SwipeAndWait(form, ";2?");
  EXPECT_EQ(form.lblResult->Caption(), "OK");
  // With no rows the table stays active; after an error text it is closed instead (see the next
  // test).
  EXPECT_TRUE(form.t->Active());
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

TEST_F(LookupTest, ErrorTextIsShownUnchangedWithEmptyFields) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Прежний", "X", 1)}});
  SwipeAndWait(form, ";1?");
  // The text runs over several lines, and the caption must match it including the line breaks.
  const std::string error = "Dynamic SQL Error\nSQL error code = -204\nTable unknown";
  gScript.AnswerText(error);
  SwipeAndWait(form, ";2?");
  EXPECT_EQ(form.lblResult->Caption(), error);
  EXPECT_FALSE(form.t->Active());
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
  EXPECT_TRUE(FErrors.Messages.empty()) << "no dialog, no error display";
}

TEST_F(LookupTest, NewLookupEmptiesThePreviousGuestBeforeTheRequest) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Прежний", "X", 1)}});
  SwipeAndWait(form, ";1?");
  ASSERT_EQ(form.cxDBTextEdit2->Text(), "Прежний");
  WatchAttempts(form);
  gScript.AnswerRows({GuestFields(), {Guest("Новый", "Y", 0)}});
  SwipeAndWait(form, ";2?");
  // Exactly one attempt, during which the name field was already empty.
  EXPECT_EQ(FNamesDuringRequest, std::vector<std::string>{""});
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Новый");
}

// SwipeAndWait would wait for a card that a stopped server never records, so this test waits for
// the caption to change from "OK" instead. MaxRetries 2 gives three attempts.
TEST_F(LookupTest, StoppedServerShowsTheTransportMessageAfterItsRetries) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Прежний", "X", 1)}});
  SwipeAndWait(form, ";1?");
  FServer.SetActive(false);
  form.Transport->MaxRetries = 2;
  WatchAttempts(form);
  FStatusBefore = form.lblResult->Caption();
  Type(FEditor, ";2?\r");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.lblResult->Caption() != "OK"; }, kWaitMs));
  EXPECT_EQ(form.lblResult->Caption(), "Connection lost.");
  EXPECT_EQ(FCursors, std::vector<TCursor>(3, crHourGlass)) << "busy through every attempt";
  EXPECT_FALSE(form.t->Active());
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_TRUE(FErrors.Messages.empty());
}

TEST_F(LookupTest, ClearRestoresThePrompt) {
  auto& form = CreateShownForm();
  gScript.AnswerRows({GuestFields(), {Guest("Гость", "X", 1)}});
  SwipeAndWait(form, ";1?");
  form.btnClear->Click();
  EXPECT_EQ(form.lblResult->Caption(), "Прокатайте карту гостя");
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

}  // namespace
}  // namespace kiosk_test
