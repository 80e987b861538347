// The kiosk's display: layout, fonts, the data-aware controls on the result table, the clear
// button and the busy cursor.
#include <QBuffer>
#include <QCheckBox>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>

#include "BusyUnit.h"
#include "KioskFixture.h"

namespace kiosk_test {
namespace {

// Draws a solid width x height image, encodes it in the named Qt image format through an in-memory
// buffer and returns the encoded bytes; a format this Qt build cannot write fails the calling
// test, with the format named in the message.
TBytes ImageBytes(const char* format, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  // QImage::save needs a QIODevice, so the QBuffer wraps the QByteArray, which receives the
  // encoded bytes.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return TBytes(bytes.begin(), bytes.end());
}

// A 1 x 1 GIF: Qt reads GIF but cannot write it.
TBytes GifBytes() {
  const std::uint8_t gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                              0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                              0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  return TBytes(std::begin(gif), std::end(gif));
}

// Four columns in the order in which each test row gives its values: two strings, an integer VIP
// flag and a blob photo.
TFieldDefs GuestFields() {
  return {{"NAME", TFieldType::ftString, 100, false},
          {"BENEFITNAME", TFieldType::ftString, 100, false},
          {"ISVIP", TFieldType::ftInteger, 0, false},
          {"PHOTO", TFieldType::ftBlob, 0, false}};
}

// Each test builds its own window through CreateShownForm, and the fixture's TearDown deletes it,
// so no control state carries over between tests.
class DisplayTest : public TKioskTest<TKioskForm> {
 protected:
  // Fills the result table as a loaded answer does.
  void ShowGuests(std::vector<std::vector<Variant>> rows) {
    // The content is loaded before Open. EmptyResultShowsEmptyFields relies on a second call
    // replacing the first call's rows rather than adding to them.
    FForm->t->LoadContent({GuestFields(), std::move(rows)});
    FForm->t->Open();
  }
};

// Checks how the columns map to the controls: NAME goes to cxDBTextEdit2, BENEFITNAME to
// cxDBTextEdit1 and ISVIP 1 to the tick. PHOTO is decoded at its own 40 x 20 size.
TEST_F(DisplayTest, GuestRowShowsNamePrivilegeVipAndPhoto) {
  auto& form = CreateShownForm();
  ShowGuests({{Variant(std::string("Иванов Иван")), Variant(std::string("Золотая карта")),
               Variant(1), Variant(ImageBytes("PNG", 40, 20))}});
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "Иванов Иван");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "Золотая карта");
  EXPECT_TRUE(form.cxDBCheckBox1->Checked());
  ASSERT_TRUE(form.cxDBImage1->HasPicture());
  EXPECT_EQ(form.cxDBImage1->PictureWidth(), 40);
  EXPECT_EQ(form.cxDBImage1->PictureHeight(), 20);
}

// With two rows the controls show the first one: "First" with its VIP 0, so the box stays unticked
// even though the second row has VIP 1.
TEST_F(DisplayTest, FirstOfSeveralRowsIsShown) {
  auto& form = CreateShownForm();
  ShowGuests({{Variant(std::string("First")), Variant(std::string("A")), Variant(0), Variant()},
              {Variant(std::string("Second")), Variant(std::string("B")), Variant(1), Variant()}});
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "First");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
}

// Only the integer 1 ticks the box; 0, null and 2 all leave it clear. Calling Close after each
// case also checks that closing clears the tick, so every case starts from an unticked box.
TEST_F(DisplayTest, VipTickOnlyForOne) {
  auto& form = CreateShownForm();
  const Variant none = Variant::Null();
  for (const auto& [value, ticked] : std::vector<std::pair<Variant, bool>>{
           {Variant(1), true}, {Variant(0), false}, {none, false}, {Variant(2), false}}) {
    ShowGuests({{Variant(std::string("G")), Variant(std::string("P")), value, none}});
    // AsString in the message names the case that failed.
    EXPECT_EQ(form.cxDBCheckBox1->Checked(), ticked) << value.AsString();
    form.t->Close();
    EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  }
}

// A filled row is shown first, so the checks prove that an opened table with no rows clears all
// four controls instead of keeping the old guest.
TEST_F(DisplayTest, EmptyResultShowsEmptyFields) {
  auto& form = CreateShownForm();
  ShowGuests({{Variant(std::string("Old")), Variant(std::string("Old")), Variant(1),
               Variant(ImageBytes("PNG", 4, 4))}});
  ShowGuests({});
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
}

TEST_F(DisplayTest, PhotoInEveryCommonFormat) {
  auto& form = CreateShownForm();
  const std::pair<const char*, TBytes> photos[] = {{"BMP", ImageBytes("BMP", 30, 10)},
                                                   {"PNG", ImageBytes("PNG", 30, 10)},
                                                   {"JPEG", ImageBytes("JPEG", 30, 10)},
                                                   {"TIFF", ImageBytes("TIFF", 30, 10)},
                                                   {"GIF", GifBytes()}};
  // Each format is loaded over the previous photo, and the check runs once per format, so the
  // message names the format that failed to decode.
  for (const auto& [format, bytes] : photos) {
    ShowGuests({{Variant(std::string("G")), Variant(), Variant(0), Variant(bytes)}});
    EXPECT_TRUE(form.cxDBImage1->HasPicture()) << format;
  }
  // Three bytes that decode to no picture come after a valid GIF, so this also checks that the old
  // photo is not kept.
  ShowGuests({{Variant(std::string("G")), Variant(), Variant(0), Variant(TBytes{1, 2, 3})}});
  EXPECT_FALSE(form.cxDBImage1->HasPicture()) << "bytes that are no picture show nothing";
}

TEST_F(DisplayTest, PhotoFillsItsPlaceKeepingItsProportions) {
  auto& form = CreateShownForm();
  ShowGuests(
      {{Variant(std::string("G")), Variant(), Variant(0), Variant(ImageBytes("PNG", 40, 20))}});
  // Waiting zero milliseconds still processes pending events, so the sizes read next come from the
  // laid-out window.
  QTest::qWait(0);
  const int width = form.cxDBImage1->Width();
  const int height = form.cxDBImage1->Height();
  // The place is larger than 100 pixels each way, so the 40 x 20 picture has to be scaled up for
  // either check below to hold.
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 100);
  const int drawnWidth = form.cxDBImage1->DrawnWidth();
  const int drawnHeight = form.cxDBImage1->DrawnHeight();
  // Scaled to fit, one side reaches its edge; for example, a 300 x 400 place draws the picture at
  // 300 x 150, so the widths are equal.
  EXPECT_TRUE(drawnWidth == width || drawnHeight == height) << "as large as it fits";
  // The tolerance of 2 pixels allows for rounding when scaling; 300 x 150 gives exactly 2:1.
  EXPECT_NEAR(drawnWidth, 2 * drawnHeight, 2) << "2:1 as the picture";
}

TEST_F(DisplayTest, ClearButtonClosesTheTableAndShowsThePrompt) {
  auto& form = CreateShownForm();
  ShowGuests({{Variant(std::string("Иванов")), Variant(std::string("VIP")), Variant(1),
               Variant(ImageBytes("PNG", 4, 4))}});
  // A caption other than the prompt, so the final check sees the button put the prompt back.
  form.lblResult->SetCaption("OK");
  form.btnClear->Click();
  EXPECT_FALSE(form.t->Active());
  EXPECT_EQ(form.cxDBTextEdit2->Text(), "");
  EXPECT_EQ(form.cxDBTextEdit1->Text(), "");
  EXPECT_FALSE(form.cxDBCheckBox1->Checked());
  EXPECT_FALSE(form.cxDBImage1->HasPicture());
  EXPECT_EQ(form.lblResult->Caption(), "Прокатайте карту гостя");
  // The editor focused by CreateShownForm keeps the focus; this matches the NoFocus policy checked
  // in LayoutCaptionsAndControls.
  EXPECT_EQ(QApplication::focusWidget(), FEditor) << "the button takes no focus";
}

TEST_F(DisplayTest, LayoutCaptionsAndControls) {
  auto& form = CreateShownForm();
  QTest::qWait(0);
  QWidget* window = form.Widget();
  // Layout item captions are found by object name; each one must exist before its text is read.
  auto* nameCaption = window->findChild<QLabel*>("dxLayoutControl1Item3Caption");
  auto* privilegeCaption = window->findChild<QLabel*>("dxLayoutControl1Item2Caption");
  auto* photoCaption = window->findChild<QLabel*>("dxLayoutControl1Item6Caption");
  ASSERT_NE(nameCaption, nullptr);
  ASSERT_NE(privilegeCaption, nullptr);
  ASSERT_NE(photoCaption, nullptr);
  EXPECT_EQ(nameCaption->text(), "ФИО");
  EXPECT_EQ(privilegeCaption->text(), "Привилегия");
  EXPECT_EQ(photoCaption->text(), "Фото");
  // The window font is 11 pixels (checked at the end), so 27 here shows the font is set on the
  // caption itself.
  EXPECT_EQ(nameCaption->font().pixelSize(), 27);

  auto* name = window->findChild<QLineEdit*>("cxDBTextEdit2");
  auto* privilege = window->findChild<QLineEdit*>("cxDBTextEdit1");
  auto* vip = window->findChild<QCheckBox*>("cxDBCheckBox1");
  auto* status = window->findChild<QLabel*>("lblResult");
  auto* clear = window->findChild<QWidget*>("btnClear");
  auto* photo = window->findChild<QWidget*>("cxDBImage1");
  ASSERT_TRUE(name && privilege && vip && status && clear && photo);

  // Captions above their controls; the left column holds name, privilege, VIP, button and
  // status from top to bottom, the photo fills the right.
  auto top = [&](QWidget* w) { return w->mapTo(window, QPoint(0, 0)).y(); };
  // Positions are mapped into window coordinates, so controls in different layout groups can be
  // compared.
  auto left = [&](QWidget* w) { return w->mapTo(window, QPoint(0, 0)).x(); };
  EXPECT_LT(top(nameCaption), top(name));
  EXPECT_LT(top(name), top(privilegeCaption));
  EXPECT_LT(top(privilegeCaption), top(privilege));
  EXPECT_LT(top(privilege), top(vip));
  EXPECT_LT(top(vip), top(clear));
  EXPECT_LT(top(clear), top(status));
  // The photo starts to the right of the name field's last pixel column, left + width - 1, so the
  // two never overlap.
  EXPECT_GT(left(photo), left(name) + name->width() - 1);
  EXPECT_EQ(name->width(), 507);
  EXPECT_GE(privilege->width(), name->width()) << "stretched to the column";
  EXPECT_EQ(clear->height(), 66);
  EXPECT_GE(clear->width(), 75) << "the designed width is the least";
  EXPECT_GE(clear->width(), clear->sizeHint().width()) << "the caption fits";
  // The status label ends within 60 pixels of the window's bottom edge.
  EXPECT_GT(top(status) + status->height(), window->height() - 60) << "at the column's bottom";
  EXPECT_GT(photo->height(), window->height() / 2);

  // The two leading spaces are part of the caption text.
  EXPECT_EQ(vip->text(), "  ВИП гость");
  EXPECT_EQ(status->text(), "Прокатайте карту гостя");
  EXPECT_TRUE(status->wordWrap());
  EXPECT_EQ(name->maxLength(), 50);
  EXPECT_TRUE(name->isReadOnly());
  EXPECT_TRUE(privilege->isReadOnly());
  EXPECT_FALSE(name->hasFrame());
  for (QWidget* w : {static_cast<QWidget*>(name), static_cast<QWidget*>(privilege),
                     static_cast<QWidget*>(vip), static_cast<QWidget*>(status), clear})
    EXPECT_EQ(w->font().pixelSize(), 27) << w->objectName().toStdString();
  EXPECT_EQ(clear->focusPolicy(), Qt::NoFocus);
  // Only the Tab bit is masked off, so a click can still focus the box (as
  // ReadOnlyCheckBoxIgnoresClicks shows) while Tab passes it by.
  EXPECT_EQ(name->focusPolicy() & Qt::TabFocus, 0) << "no tab stop";
  EXPECT_EQ(vip->focusPolicy() & Qt::TabFocus, 0) << "no tab stop";
  EXPECT_NE(photo->focusPolicy() & Qt::TabFocus, 0) << "the image keeps its tab stop";
  EXPECT_EQ(window->font().pixelSize(), 11);
}

// A real left click on the VIP box leaves it unticked but still gives it the focus.
TEST_F(DisplayTest, ReadOnlyCheckBoxIgnoresClicks) {
  auto& form = CreateShownForm();
  QTest::qWait(0);
  auto* vip = form.Widget()->findChild<QCheckBox*>("cxDBCheckBox1");
  ASSERT_NE(vip, nullptr);
  QTest::mouseClick(vip, Qt::LeftButton);
  EXPECT_FALSE(vip->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), vip) << "a click still focuses it";
}

// The cursor must be the hourglass right after each ShowBusy call, including a second call made
// before any events were processed.
TEST_F(DisplayTest, BusyCursorStaysUntilTheMessageLoopRuns) {
  CreateShownForm();
  ShowBusy();
  EXPECT_EQ(Screen->Cursor(), crHourGlass);
  ShowBusy();  // a second lookup before the loop ran: each timer restores and goes
  EXPECT_EQ(Screen->Cursor(), crHourGlass);
  // qWaitFor processes events, so whatever restores the cursor from the message loop gets to run;
  // the test fails if the default cursor is not back within kWaitMs.
  ASSERT_TRUE(QTest::qWaitFor([] { return Screen->Cursor() == crDefault; }, kWaitMs));
}

}  // namespace
}  // namespace kiosk_test
