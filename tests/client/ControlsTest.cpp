// The kiosk controls and the layout control on their own: bindings to a data source, read-only
// behaviour, picture scaling and how groups place their items.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "Forms.h"
#include "cxControls.h"
#include "dxLayout.h"
#include "kbmMemTable.h"

namespace {

// Time allowed for the form's window to become active.
constexpr int kWaitMs = 10000;

// Encodes a solid red PNG of the given size as raw bytes, as a blob field stores them.
TBytes PngBytes(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return TBytes(bytes.begin(), bytes.end());
}

class ControlsTest : public testing::Test {
 protected:
  // The 800x600 client area is what the layout test's expected sizes are measured against.
  ControlsTest() {
    FForm.SetClientWidth(800);
    FForm.SetClientHeight(600);
    FSource.SetDataSet(&FTable);
  }

  // Each row gives TEXT, FLAG and PICTURE in that order; opening the table puts bound controls on
  // the first row.
  void Load(std::vector<std::vector<Variant>> rows) {
    FTable.LoadContent({{{"TEXT", TFieldType::ftString, 50, false},
                         {"FLAG", TFieldType::ftInteger, 0, false},
                         {"PICTURE", TFieldType::ftBlob, 0, false}},
                        std::move(rows)});
    FTable.Open();
  }

  TForm FForm{nullptr};
  TkbmMemTable FTable{nullptr};
  TDataSource FSource{nullptr};
};

TEST_F(ControlsTest, EditorsFollowTheirFieldThroughOpenMoveAndClose) {
  auto* edit = new TcxDBTextEdit(&FForm);
  auto* box = new TcxDBCheckBox(&FForm);
  auto* image = new TcxDBImage(&FForm);
  edit->DataBinding.SetDataSource(&FSource);
  // The field is found although the name differs from TEXT in letter case.
  edit->DataBinding.SetDataField("text");  // letter case ignored
  box->DataBinding.SetDataSource(&FSource);
  box->DataBinding.SetDataField("FLAG");
  // The box is checked when FLAG equals 1; the second row's 0 leaves it unchecked.
  box->ValueChecked = Variant(1);
  image->DataBinding.SetDataSource(&FSource);
  image->DataBinding.SetDataField("PICTURE");

  Load({{Variant(std::string("first")), Variant(1), Variant(PngBytes(8, 4))},
        {Variant(std::string("second")), Variant(0), Variant::Null()}});
  EXPECT_EQ(edit->Text(), "first");
  EXPECT_TRUE(box->Checked());
  EXPECT_TRUE(image->HasPicture());
  EXPECT_EQ(image->PictureWidth(), 8);

  FTable.Next();
  EXPECT_EQ(edit->Text(), "second");
  EXPECT_FALSE(box->Checked());
  // A Null blob shows no picture.
  EXPECT_FALSE(image->HasPicture());

  FTable.First();
  // Closing the dataset clears every bound control.
  FTable.Close();
  EXPECT_EQ(edit->Text(), "");
  EXPECT_FALSE(box->Checked());
  EXPECT_FALSE(image->HasPicture());
}

TEST_F(ControlsTest, FieldThatIsNotThereShowsNothing) {
  auto* edit = new TcxDBTextEdit(&FForm);
  edit->DataBinding.SetDataSource(&FSource);
  edit->DataBinding.SetDataField("MISSING");
  Load({{Variant(std::string("x")), Variant(1), Variant::Null()}});
  EXPECT_EQ(edit->Text(), "");
  // An unknown field name leaves the binding with no field and the editor empty.
  EXPECT_EQ(edit->DataBinding.Field(), nullptr);
}

TEST_F(ControlsTest, LongValueIsCutToMaxLength) {
  auto* edit = new TcxDBTextEdit(&FForm);
  edit->SetMaxLength(5);
  edit->DataBinding.SetDataSource(&FSource);
  edit->DataBinding.SetDataField("TEXT");
  Load({{Variant(std::string("Абвгдеёж")), Variant(0), Variant::Null()}});
  // The cut is by characters, not bytes: five of the eight two-byte Cyrillic letters remain.
  EXPECT_EQ(edit->Text(), "Абвгд");
}

TEST_F(ControlsTest, ButtonThatCannotFocusLeavesTheFocusAlone) {
  auto* button = new TcxButton(&FForm);
  auto* edit = new TcxDBTextEdit(&FForm);
  button->SetParent(&FForm);
  edit->SetParent(&FForm);
  button->SetBounds(10, 10, 75, 66);
  edit->SetBounds(10, 100, 200, 30);
  button->SetCanFocus(false);
  int clicks = 0;
  button->OnClick = [&](TObject* Sender) {
    EXPECT_EQ(Sender, button);
    ++clicks;
  };
  FForm.Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FForm.Widget(), kWaitMs));
  edit->SetFocus();
  QTest::mouseClick(button->Widget(), Qt::LeftButton);
  // The click still reaches OnClick although the button takes no focus.
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(edit->Focused());
}

TEST_F(ControlsTest, PictureIsDrawnAsLargeAsItFitsKeepingItsProportions) {
  auto* image = new TcxDBImage(&FForm);
  image->SetParent(&FForm);
  image->SetBounds(0, 0, 300, 100);
  image->SetShowBorder(false);
  image->DataBinding.SetDataSource(&FSource);
  image->DataBinding.SetDataField("PICTURE");
  Load({{Variant(), Variant(), Variant(PngBytes(20, 20))}});
  // A 20x20 picture in 300x100 is limited by the height, giving 100x100; in 50x400 the width
  // limits it to 50x50. With the border off, the full bounds are available.
  EXPECT_EQ(image->DrawnWidth(), 100);
  EXPECT_EQ(image->DrawnHeight(), 100);
  image->SetBounds(0, 0, 50, 400);
  EXPECT_EQ(image->DrawnWidth(), 50);
  EXPECT_EQ(image->DrawnHeight(), 50);
}

TEST_F(ControlsTest, LayoutPlacesItemsByTheirAlignment) {
  auto* root = new TdxLayoutGroup(&FForm);
  auto* layout = new TdxLayoutControl(&FForm);
  auto* look = new TdxLayoutCxLookAndFeel(&FForm);
  auto* column = new TdxLayoutGroup(&FForm);
  auto* fixedItem = new TdxLayoutItem(&FForm);
  auto* wideItem = new TdxLayoutItem(&FForm);
  auto* bottomItem = new TdxLayoutItem(&FForm);
  auto* fillItem = new TdxLayoutItem(&FForm);
  auto* fixed = new TcxButton(&FForm);
  auto* wide = new TcxDBTextEdit(&FForm);
  auto* bottom = new TcxLabel(&FForm);
  auto* fill = new TcxDBImage(&FForm);
  // A negative size is a pixel height; the caption font test expects pixelSize 27 for -27.
  look->CaptionFont = TFont{"Tahoma", -20, false};
  layout->SetParent(&FForm);
  layout->AlignToParentClient();
  layout->SetLayoutLookAndFeel(look);
  layout->SetRoot(root);
  // Horizontal root: the column is on the left and the fill item takes the rest to its right.
  root->SetLayoutDirection(ldHorizontal);
  root->SetShowBorder(false);
  column->SetParent(root);
  // The column stretches to full height, so the bottom-aligned label ends near the 600-pixel
  // bottom.
  column->SetAlignVert(avClient);
  column->SetShowBorder(false);
  fixedItem->SetParent(column);
  fixedItem->SetControl(fixed);
  fixedItem->SetControlSize(120, 40);
  wideItem->SetParent(column);
  // The editor widens to the column's width, 200, which matches the width given to the bottom
  // item's control.
  wideItem->SetAlignHorz(ahClient);
  wideItem->SetCaption("Caption");
  wideItem->SetCaptionLayout(clTop);
  wideItem->SetControl(wide);
  bottomItem->SetParent(column);
  bottomItem->SetAlignVert(avBottom);
  bottomItem->SetControl(bottom);
  bottomItem->SetControlSize(200, 0);
  fillItem->SetParent(root);
  fillItem->SetAlignHorz(ahClient);
  fillItem->SetAlignVert(avClient);
  fillItem->SetControl(fill);
  bottom->SetCaption("status");

  FForm.Show();
  // Processes pending events so the layout is applied before measuring.
  QTest::qWait(0);
  QWidget* window = FForm.Widget();
  // Position of a control's top-left corner in window coordinates.
  auto at = [&](TControl* c) { return c->Widget()->mapTo(window, QPoint(0, 0)); };
  EXPECT_EQ(layout->Width(), 800);
  EXPECT_EQ(layout->Height(), 600);
  EXPECT_EQ(fixed->Width(), 120);
  EXPECT_EQ(fixed->Height(), 40);
  EXPECT_EQ(wide->Width(), 200) << "as wide as the column";
  EXPECT_GT(at(bottom).y() + bottom->Height(), 560) << "at the bottom";
  EXPECT_GT(at(fill).x(), 200);
  EXPECT_GT(fill->Width(), 500) << "the rest of the width";
  EXPECT_GT(fill->Height(), 550) << "the full height";

  // The layout follows the window and survives items and controls that go away.
  FForm.SetClientWidth(1000);
  QTest::qWait(0);
  EXPECT_EQ(layout->Width(), 1000);
  EXPECT_GT(fill->Width(), 700);
  // Deleting a control leaves its item in place with no control; deleting an item removes it from
  // the column, leaving 2.
  delete fixed;
  delete wideItem;
  layout->Rebuild();
  EXPECT_EQ(column->Count(), 2);
  EXPECT_EQ(fixedItem->Control(), nullptr);
}

TEST_F(ControlsTest, CaptionsUseTheLookAndFeelFont) {
  auto* root = new TdxLayoutGroup(&FForm);
  auto* layout = new TdxLayoutControl(&FForm);
  auto* look = new TdxLayoutCxLookAndFeel(&FForm);
  auto* item = new TdxLayoutItem(&FForm);
  auto* edit = new TcxDBTextEdit(&FForm);
  // The caption label's object name is built from this name, which is how the test finds it below.
  item->SetName("NameItem");
  look->CaptionFont = TFont{"Tahoma", -27, false};
  layout->SetParent(&FForm);
  layout->SetLayoutLookAndFeel(look);
  layout->SetRoot(root);
  item->SetParent(root);
  item->SetCaption("ФИО");
  item->SetCaptionLayout(clTop);
  item->SetControl(edit);
  FForm.Show();
  QTest::qWait(0);
  auto* caption = FForm.Widget()->findChild<QLabel*>("NameItemCaption");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text(), "ФИО");
  EXPECT_EQ(caption->font().pixelSize(), 27);
  // The caption's bottom edge lies at or above its control's top edge.
  EXPECT_LT(caption->mapTo(FForm.Widget(), QPoint(0, 0)).y() + caption->height(),
            edit->Widget()->mapTo(FForm.Widget(), QPoint(0, 0)).y() + 1)
      << "caption above its control";
}

}  // namespace
