/*
 * Tests the binary stream format's writer and reader for in-memory tables and other datasets. Save
 * runs a dataset through SaveDataSet into a memory stream. Load reads bytes back into plain table
 * content with LoadContent, and ExpectSameContent compares that content after converting each
 * expected value to its field's type. The first group checks round trips of every field type,
 * nulls, large blobs, empty tables, several tables in one stream and a read-only dataset. The
 * second group feeds truncated and hand-built damaged tables and expects an EMemTableError with a
 * clear message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SampleValues.h"
#include "kbmBinaryIO.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMemTable.h"

namespace {

using memtable_test::AllTypeRows;
using memtable_test::AllTypes;

// Goes through SaveDataSet, which takes any TDataSet, not only an in-memory table; a closed
// dataset makes it throw.
TBytes Save(TDataSet& dataSet) {
  TkbmMWBinaryStreamFormat format(nullptr);
  TMemoryStream stream;
  format.SaveDataSet(dataSet, stream);
  return stream.Bytes();
}

// Reads the content without loading it into a table, so the reader's checks can be tested on their
// own.
TkbmTableContent Load(const TBytes& bytes) {
  TkbmMWBinaryStreamFormat format(nullptr);
  TMemoryStream stream(bytes);
  return format.LoadContent(stream);
}

// The expected rows may hold values of other kinds than their fields, so each one is converted to
// its field's type before it is compared with what the reader returned.
void ExpectSameContent(const TkbmTableContent& actual, const TkbmTableContent& expected) {
  EXPECT_EQ(actual.FieldDefs, expected.FieldDefs);
  // ASSERT ends the test on a count mismatch, so the loop below never indexes past the actual
  // records.
  ASSERT_EQ(actual.Records.size(), expected.Records.size());
  for (std::size_t r = 0; r < expected.Records.size(); ++r)
    for (std::size_t f = 0; f < expected.FieldDefs.size(); ++f)
      EXPECT_EQ(actual.Records[r][f],
                ConvertToFieldType(expected.Records[r][f], expected.FieldDefs[f].DataType))
          << "record " << r << " field " << expected.FieldDefs[f].Name;
}

TEST(BinaryStreamFormat, DefaultsAndVersion) {
  TkbmMWBinaryStreamFormat format(nullptr);
  // Only 3.10 is accepted: setting the same version again is allowed, while another version throws
  // and leaves the version unchanged.
  EXPECT_EQ(format.Version(), "3.10");
  // Every optional part of the format starts switched off: no large, calculated, lookup or display
  // width fields, and a LargeFieldSize of 0.
  EXPECT_TRUE(format.sfLargeFields.empty());
  EXPECT_TRUE(format.sfCalculated.empty());
  EXPECT_TRUE(format.sfLookup.empty());
  EXPECT_TRUE(format.sfDisplayWidth.empty());
  EXPECT_EQ(format.LargeFieldSize, 0);
  format.SetVersion("3.10");
  EXPECT_THROW(format.SetVersion("2.50"), EMemTableError);
  EXPECT_EQ(format.Version(), "3.10");
}

TEST(BinaryStreamFormat, EveryFieldTypeAndNullRoundTrips) {
  TkbmMemTable source(nullptr);
  source.LoadContent({AllTypes(), AllTypeRows()});
  TkbmMemTable target(nullptr);
  TkbmMWBinaryStreamFormat format(nullptr);
  TMemoryStream stream;
  source.SaveToStreamViaFormat(stream, format);
  // After writing, the position is at the end of the stream, so it is rewound for the load to
  // start at the first byte written.
  stream.SetPosition(0);
  target.LoadFromStreamViaFormat(stream, format);

  // The load must consume exactly the bytes that were written.
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_TRUE(target.Active());
  // The loaded table is open and on its first record; RecNo counts from 1, which is why rows are
  // indexed with RecNo - 1.
  EXPECT_EQ(target.RecNo(), 1);
  EXPECT_EQ(target.FieldDefs(), AllTypes());
  ASSERT_EQ(target.RecordCount(), 3);
  const auto rows = AllTypeRows();
  for (target.First(); !target.Eof(); target.Next())
    for (int f = 0; f < target.FieldCount(); ++f)
      EXPECT_EQ(target.Fields(f).Value(),
                ConvertToFieldType(
                    rows[static_cast<std::size_t>(target.RecNo() - 1)][static_cast<std::size_t>(f)],
                    AllTypes()[static_cast<std::size_t>(f)].DataType))
          << "record " << target.RecNo() << " field " << target.Fields(f).FieldName();
  // The third sample row holds nulls in every field but the first.
  target.SetRecNo(3);
  for (int f = 1; f < target.FieldCount(); ++f)
    EXPECT_TRUE(target.Fields(f).IsNull());
}

TEST(BinaryStreamFormat, NotANumberKeepsItsBits) {
  TkbmMemTable t(nullptr);
  // NaN never equals itself, so the check uses isnan instead of comparing values.
  t.LoadContent({{{"F", TFieldType::ftFloat}}, {{Variant(std::nan(""))}}});
  const TkbmTableContent loaded = Load(Save(t));
  EXPECT_TRUE(std::isnan(loaded.Records[0][0].AsDouble()));
}

TEST(BinaryStreamFormat, SeveralMegabytePhotoAndRussianNames) {
  // Each byte is (i * 131 + i / 8192) truncated to 8 bits; for example, i = 2 gives 262, which is
  // stored as 6.
  TBytes photo(6 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < photo.size(); ++i)
    photo[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  const TkbmTableContent content{
      {{"ФИО", TFieldType::ftString, 50}, {"ФОТО", TFieldType::ftBlob}},
      {{Variant("Сергеев Пётр"), Variant(photo)}, {Variant("Ёлкина"), Variant(TBytes{1})}}};
  TkbmMemTable t(nullptr);
  t.LoadContent(content);
  const TBytes bytes = Save(t);
  // The saved bytes must hold the whole photo, so there are more of them than of the photo.
  EXPECT_GT(bytes.size(), photo.size());
  ExpectSameContent(Load(bytes), content);
}

TEST(BinaryStreamFormat, EmptyTableKeepsItsFieldDefinitions) {
  TkbmMemTable t(nullptr);
  t.SetFieldDefs({{"NAME", TFieldType::ftString, 50}, {"PHOTO", TFieldType::ftBlob}});
  t.Open();
  TkbmMemTable target(nullptr);
  TkbmMWBinaryStreamFormat format(nullptr);
  // Loading into a separate table shows that the field definitions travel in the stream even when
  // there are no records.
  TMemoryStream stream(Save(t));
  target.LoadFromStreamViaFormat(stream, format);
  EXPECT_TRUE(target.Active());
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_TRUE(target.Eof());
  EXPECT_EQ(target.FieldDefs(), t.FieldDefs());
  EXPECT_TRUE(target.FieldByName("NAME").IsNull());
}

TEST(BinaryStreamFormat, TableWithoutFields) {
  TkbmMemTable t(nullptr);
  t.Open();
  // A table opened with no field definitions still saves, and it loads back as zero fields and
  // zero records.
  const TkbmTableContent loaded = Load(Save(t));
  EXPECT_TRUE(loaded.FieldDefs.empty());
  EXPECT_TRUE(loaded.Records.empty());
}

TEST(BinaryStreamFormat, SavingKeepsTheCurrentRecordAndNeedsAnOpenDataSet) {
  TkbmMemTable t(nullptr);
  t.LoadContent({AllTypes(), AllTypeRows()});
  t.SetRecNo(2);
  TDataSource ds(nullptr);
  ds.SetDataSet(&t);
  int heard = 0;
  // Counts the data change notifications that the data source passes on while the table is saved.
  ds.OnDataChange = [&](TObject*, TField*) { ++heard; };
  Save(t);
  // Saving walks over every record yet must leave the cursor where it was.
  EXPECT_EQ(t.RecNo(), 2);
  EXPECT_LE(heard, 1);  // the walk over the records is not shown record by record
  t.Close();
  // Once the table is closed, Save throws EMemTableError.
  EXPECT_THROW(Save(t), EMemTableError);
}

TEST(BinaryStreamFormat, StreamPositionIsWhereTablesStartAndEnd) {
  TkbmMemTable a(nullptr), b(nullptr);
  a.LoadContent({{{"A", TFieldType::ftInteger}}, {{Variant(1)}, {Variant(2)}}});
  b.LoadContent({{{"B", TFieldType::ftString}}, {{Variant("b")}}});
  TkbmMWBinaryStreamFormat format(nullptr);
  TMemoryStream stream;
  // Two unrelated bytes come first, to show that the writer starts at the current position and
  // that the reader starts wherever the position is set.
  stream.Write("xy", 2);
  a.SaveToStreamViaFormat(stream, format);
  b.SaveToStreamViaFormat(stream, format);

  stream.SetPosition(2);
  TkbmMemTable loaded(nullptr);
  // Each load consumes exactly one table and leaves the position at the start of the next one, so
  // the second call reads table b.
  loaded.LoadFromStreamViaFormat(stream, format);
  EXPECT_EQ(loaded.RecordCount(), 2);
  loaded.LoadFromStreamViaFormat(stream, format);
  EXPECT_EQ(loaded.FieldByName("B").AsString(), "b");
  EXPECT_EQ(stream.Position(), stream.Size());
  // Nothing left to read.
  EXPECT_THROW(loaded.LoadFromStreamViaFormat(stream, format), EMemTableError);
}

// A dataset that is not an in-memory table, to show any dataset can be written.
class TFixedDataSet : public TDataSet {
 public:
  // The base class reads the rows held in FRows only through the Internal overrides below.
  TFixedDataSet() : TDataSet(nullptr) {
    SetFieldDefs({{"N", TFieldType::ftInteger}, {"TXT", TFieldType::ftString}});
    // Stored in other kinds than the fields' own: the writer converts.
    FRows = {{Variant("10"), Variant(42)}, {Variant(std::int64_t{11}), Variant::Null()}};
  }
  ~TFixedDataSet() override { Close(); }

 protected:
  // The count and values come from FRows. The three writing overrides all throw, which makes this
  // dataset read-only.
  int InternalRecordCount() const override { return static_cast<int>(FRows.size()); }
  const Variant& InternalGetValue(int r, int f) const override {
    return FRows[static_cast<std::size_t>(r)][static_cast<std::size_t>(f)];
  }
  void InternalInsertRecord(int, std::vector<Variant>) override { throw EDatabaseError("ro"); }
  void InternalSetRecord(int, std::vector<Variant>) override { throw EDatabaseError("ro"); }
  void InternalDeleteRecord(int) override { throw EDatabaseError("ro"); }

 private:
  std::vector<std::vector<Variant>> FRows;
};

TEST(BinaryStreamFormat, AnyDataSetCanBeWritten) {
  TFixedDataSet fixed;
  fixed.Open();
  const TkbmTableContent loaded = Load(Save(fixed));
  ASSERT_EQ(loaded.Records.size(), 2u);
  EXPECT_EQ(loaded.Records[0][0], Variant(10));
  // The writer converts each value to its field's type: "10" stored for the integer field reads
  // back as 10, and 42 for the text field reads back as "42".
  EXPECT_EQ(loaded.Records[0][1], Variant("42"));
  EXPECT_EQ(loaded.Records[1][0], Variant(11));
  EXPECT_TRUE(loaded.Records[1][1].IsNull());
}

// Post is refused with EDatabaseError. The dataset must still be in browse state with its two
// rows, and N must read 10, not the 5 that was just set.
TEST(DataSet, RefusedRecordEndsTheEditAndKeepsTheDataSetUsable) {
  TFixedDataSet fixed;
  fixed.Open();
  fixed.Append();
  fixed.FieldByName("N").SetAsInteger(5);
  EXPECT_THROW(fixed.Post(), EDatabaseError);
  EXPECT_EQ(fixed.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(fixed.RecordCount(), 2);
  EXPECT_EQ(fixed.FieldByName("N").AsInteger(), 10);
}

TEST(BinaryStreamFormat, UnwritableValuesRaise) {
  TkbmMemTable t(nullptr);
  // A field of type ftUnknown makes the save throw even with no records to write.
  t.LoadContent({{{"X", TFieldType::ftUnknown}}, {}});
  EXPECT_THROW(Save(t), EMemTableError);
}

// ---------------------------------------------------------------------------------------------
// Malformed input

TBytes SmallTable() {
  TkbmMemTable t(nullptr);
  t.LoadContent({AllTypes(), AllTypeRows()});
  return Save(t);
}

// Every proper prefix of a valid table, from 0 bytes to one byte short of the whole, must be
// refused. The stream must be back at position 0, and the target table must keep its KEEP field
// and value.
TEST(BinaryStreamFormat, EveryTruncationIsRefusedAndTheTableKept) {
  const TBytes whole = SmallTable();
  TkbmMemTable t(nullptr);
  t.LoadContent({{{"KEEP", TFieldType::ftInteger}}, {{Variant(1)}}});
  TkbmMWBinaryStreamFormat format(nullptr);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    TMemoryStream stream(TBytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_THROW(t.LoadFromStreamViaFormat(stream, format), EMemTableError) << "size " << size;
    EXPECT_EQ(stream.Position(), 0) << "size " << size;
  }
  EXPECT_EQ(t.FieldByName("KEEP").AsInteger(), 1);
}

// Builds a table by hand, so single parts can be damaged.
struct Crafted {
  // The defaults make a valid table with one text field and one record, and each damage case
  // changes a single member.
  std::string magic = "KBMT";
  std::string version = "3.10";
  std::uint32_t flags = 0;
  std::uint32_t fieldCount = 1;
  std::string fieldName = "NAME";
  std::uint8_t fieldType = 1;  // text
  std::int32_t fieldSize = 10;
  std::uint8_t required = 0;
  std::uint32_t recordCount = 1;
  std::uint8_t marker = 1;
  std::uint32_t textLength = 3;
  std::string text = "abc";

  // Writes the parts in the order the reader expects them: the magic, the length-prefixed version,
  // the flags and the field count. Then, per field, come the length-prefixed name, the type byte,
  // the size and the required byte, followed by the record count, a marker byte and the
  // length-prefixed text. textLength is written as it is, so it can differ from the text that
  // follows.
  TBytes Bytes() const {
    TBytes out;
    kbm_detail::TByteWriter w(out);
    w.Raw(magic.data(), magic.size());
    w.U32(static_cast<std::uint32_t>(version.size()));
    w.Raw(version.data(), version.size());
    w.U32(flags);
    w.U32(fieldCount);
    w.U32(static_cast<std::uint32_t>(fieldName.size()));
    w.Raw(fieldName.data(), fieldName.size());
    w.U8(fieldType);
    w.I32(fieldSize);
    w.U8(required);
    w.U32(recordCount);
    w.U8(marker);
    w.U32(textLength);
    w.Raw(text.data(), text.size());
    return out;
  }
};

TEST(BinaryStreamFormat, CraftedTableIsReadable) {
  const TkbmTableContent content = Load(Crafted{}.Bytes());
  ASSERT_EQ(content.Records.size(), 1u);
  EXPECT_EQ(content.Records[0][0], Variant("abc"));
}

TEST(BinaryStreamFormat, DamagedPartsAreRefusedWithAClearMessage) {
  struct Case {
    const char* name;
    void (*damage)(Crafted&);
    const char* message;
  };
  // Each case damages one member of a valid table; the expected text only has to appear somewhere
  // in the message.
  const Case cases[] = {
      {"magic", [](Crafted& c) { c.magic = "KBMX"; }, "Not a binary stream format table"},
      {"version", [](Crafted& c) { c.version = "3.11"; }, "Unsupported binary stream format"},
      {"flags", [](Crafted& c) { c.flags = 4; }, "Unknown binary stream format flags"},
      {"field count", [](Crafted& c) { c.fieldCount = 4097; }, "Too many fields"},
      {"empty name", [](Crafted& c) { c.fieldName = ""; }, "Invalid field name length"},
      {"type", [](Crafted& c) { c.fieldType = 12; }, "Unknown field type 12"},
      {"type zero", [](Crafted& c) { c.fieldType = 0; }, "Unknown field type 0"},
      {"size", [](Crafted& c) { c.fieldSize = -1; }, "Negative size of field 'NAME'"},
      {"required", [](Crafted& c) { c.required = 2; }, "invalid boolean byte 2"},
      {"records", [](Crafted& c) { c.recordCount = 0xFFFFFFFF; }, "does not fit the data"},
      {"marker", [](Crafted& c) { c.marker = 7; }, "field 'NAME' of record 1"},
      {"length", [](Crafted& c) { c.textLength = 0xFFFFFFF0; }, "Truncated data: text value"},
      {"short text", [](Crafted& c) { c.text = "ab"; }, "Truncated data"},
  };
  for (const Case& c : cases) {
    Crafted crafted;
    c.damage(crafted);
    try {
      Load(crafted.Bytes());
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EMemTableError& e) {
      // Every refusal carries this common prefix as well as its own detail.
      EXPECT_NE(e.Message().find("Invalid binary stream: "), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.name << ": " << e.Message();
    }
  }
}

// Names that differ only in case count as duplicates, and the message names the second one as it
// appears in the stream.
TEST(BinaryStreamFormat, DuplicateFieldNamesAreRefused) {
  TBytes bytes;
  kbm_detail::TByteWriter w(bytes);
  w.Raw("KBMT", 4);
  w.Block<EMemTableError>("3.10", 4, "v");
  w.U32(0);
  w.U32(2);
  for (const char* name : {"Name", "NAME"}) {
    w.Block<EMemTableError>(name, 4, "n");
    // Each field gets a type byte, a size and a required byte, in the same order as Crafted::Bytes
    // writes them; the count of 2 above matches the two names.
    w.U8(3);
    w.I32(0);
    w.U8(0);
  }
  // Zero records, so the table ends right after the field definitions.
  w.U32(0);
  try {
    Load(bytes);
    FAIL() << "no exception";
  } catch (const EMemTableError& e) {
    EXPECT_NE(e.Message().find("Duplicate field name 'NAME'"), std::string::npos) << e.Message();
  }
}

TEST(BinaryStreamFormat, DecodeWantsExactlyOneTable) {
  TBytes bytes = Crafted{}.Bytes();
  TkbmMWBinaryStreamFormat format(nullptr);
  EXPECT_EQ(format.Decode(bytes).Records.size(), 1u);
  // Decode takes the whole input as exactly one table, so a single trailing byte makes it throw.
  bytes.push_back(0);
  EXPECT_THROW(format.Decode(bytes), EMemTableError);
}

}  // namespace
