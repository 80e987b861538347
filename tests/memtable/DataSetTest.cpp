/*
 * Exercises TkbmMemTable as a dataset: loading content opens it on the first record, navigation
 * clamps at both ends, and fields are looked up by name in any case. It also covers how null
 * values read, the insert and edit states with Post and Cancel, and the rules on field definitions
 * and failed loads. Descendants fill the table from InternalOpen through AssignContent. A
 * TDataSource and a TFieldDataLink relay open, close, move, edit and empty events to listeners,
 * and binding stays sound whichever of the dataset, source or link is destroyed first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DB.h"
#include "kbmMemTable.h"

namespace {

// Each definition gives name, type, size and required flag, and none of these three is required,
// so the fixture's rows may hold nulls.
TFieldDefs GuestDefs() {
  return {{"NAME", TFieldType::ftString, 50, false},
          {"ISVIP", TFieldType::ftSmallint, 0, false},
          {"PHOTO", TFieldType::ftBlob, 0, false}};
}

// A table of three guests, open on the first.
class MemTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LoadContent both sets the definitions and opens the table. Row 2 has a null PHOTO, and row 3
    // has a null ISVIP and an empty but non-null PHOTO; the first name checks that non-ASCII text
    // survives.
    t.LoadContent({GuestDefs(),
                   {{Variant("Анна"), Variant(1), Variant(TBytes{1, 2})},
                    {Variant("Boris"), Variant(0), Variant::Null()},
                    {Variant("Clara"), Variant::Null(), Variant(TBytes{})}}});
  }
  // With a null owner no component frees the table, so the fixture owns it.
  TkbmMemTable t{nullptr};
};

TEST_F(MemTableTest, LoadingOpensOnTheFirstRecord) {
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.RecordCount(), 3);
  // RecNo counts from 1, so the first record is 1, not 0.
  EXPECT_EQ(t.RecNo(), 1);
  EXPECT_TRUE(t.Bof());
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Анна");
  EXPECT_EQ(t.FieldCount(), 3);
  EXPECT_EQ(t.FieldDefs(), GuestDefs());
}

TEST_F(MemTableTest, NavigationVisitsEveryRecordAndStopsAtTheEnds) {
  std::vector<std::string> names;
  // The loop ends because Next from the last record sets Eof instead of moving further.
  for (t.First(); !t.Eof(); t.Next())
    names.push_back(t.FieldByName("NAME").AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"Анна", "Boris", "Clara"}));
  EXPECT_EQ(t.RecNo(), 3);  // Next past the last stays on the last

  t.Prior();
  EXPECT_EQ(t.RecNo(), 2);
  EXPECT_FALSE(t.Eof());
  t.Prior();
  t.Prior();
  // The first Prior reaches record 1; the second has nowhere to go and only sets Bof.
  EXPECT_TRUE(t.Bof());
  EXPECT_EQ(t.RecNo(), 1);

  t.Last();
  // Last sets Eof at once, without a Next past the end.
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Clara");
  // MoveBy returns the distance actually moved: from record 3 a request of -10 stops at record 1,
  // so -2.
  EXPECT_EQ(t.MoveBy(-10), -2);
  EXPECT_TRUE(t.Bof());
  t.SetRecNo(2);
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Boris");
  // With three records, 4 is outside 1..3 and is refused rather than clamped.
  EXPECT_THROW(t.SetRecNo(4), EDatabaseError);
}

TEST_F(MemTableTest, FieldsAreFoundByNameRegardlessOfCase) {
  // Addresses are compared, so lookup by name returns the very TField held at that index, whatever
  // the case of the name.
  EXPECT_EQ(&t.FieldByName("isvip"), &t.Fields(1));
  EXPECT_EQ(t.FindField("Photo"), &t.Fields(2));
  // FindField reports a missing name with nullptr, while FieldByName throws.
  EXPECT_EQ(t.FindField("MISSING"), nullptr);
  try {
    t.FieldByName("MISSING");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'MISSING' not found");
  }
}

TEST_F(MemTableTest, FieldValuesAndNulls) {
  t.SetRecNo(2);
  // The same TField is reused at later positions: a field object belongs to the table, and its
  // value follows the current record.
  TField& photo = t.FieldByName("PHOTO");
  EXPECT_TRUE(photo.IsNull());
  EXPECT_TRUE(photo.AsBytes().empty());
  // A null blob reads as no bytes and as an empty string.
  EXPECT_EQ(photo.AsString(), "");
  EXPECT_EQ(t.FieldByName("ISVIP").AsInteger(), 0);
  EXPECT_FALSE(t.FieldByName("ISVIP").IsNull());

  t.SetRecNo(3);
  EXPECT_TRUE(t.FieldByName("ISVIP").IsNull());
  // A null smallint still reads as 0, so IsNull is the only way to tell it from a stored 0.
  EXPECT_EQ(t.FieldByName("ISVIP").AsInteger(), 0);
  EXPECT_FALSE(photo.IsNull());  // an empty byte value is a value
  EXPECT_EQ(photo.Value().VarType(), TVarType::varBytes);

  t.SetRecNo(1);
  EXPECT_EQ(photo.AsBytes(), (TBytes{1, 2}));
  // The stored 1 converts to the text "1" and to true.
  EXPECT_EQ(t.FieldByName("ISVIP").AsString(), "1");
  EXPECT_TRUE(t.FieldByName("ISVIP").AsBoolean());
}

TEST_F(MemTableTest, ClosingFreesTheFieldsAndKeepsTheRecords) {
  // Closing frees the field objects but keeps the records, so FindField finds nothing and
  // navigation throws until the table is reopened.
  t.Close();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.FindField("NAME"), nullptr);
  EXPECT_THROW(t.FieldByName("NAME"), EDatabaseError);
  EXPECT_THROW(t.Next(), EDatabaseError);
  EXPECT_EQ(t.RecordCount(), 3);
  // Reopening always starts again on the first record, not on the one current before Close.
  t.Open();
  EXPECT_EQ(t.RecNo(), 1);
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Анна");
}

TEST_F(MemTableTest, EmptyTableRemovesEveryRecordOpenOrClosed) {
  t.SetRecNo(2);
  // Emptying an open table keeps it active with its definitions; with no records RecNo is 0 and
  // Bof and Eof are both true.
  t.EmptyTable();
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_EQ(t.RecNo(), 0);
  EXPECT_TRUE(t.Bof());
  EXPECT_TRUE(t.Eof());
  // With no current record a field reads as null.
  EXPECT_TRUE(t.FieldByName("NAME").IsNull());
  EXPECT_EQ(t.FieldDefs(), GuestDefs());

  // Values cover only the leading fields; the rest are stored as null.
  t.AppendRecord({Variant("Dora")});
  t.Close();
  // EmptyTable also works while the table is closed, and the records stay gone after reopening.
  t.EmptyTable();
  t.Open();
  EXPECT_TRUE(t.IsEmpty());
}

TEST_F(MemTableTest, AppendEditPostCancelDelete) {
  // Append enters dsInsert; Post adds the record at the end and leaves the cursor on it, hence
  // RecNo 4.
  t.Append();
  EXPECT_EQ(t.State(), TDataSetState::dsInsert);
  t.FieldByName("NAME").SetAsString("Dora");
  t.FieldByName("ISVIP").SetValue(Variant("1"));  // converted to the field's type
  t.Post();
  EXPECT_EQ(t.RecordCount(), 4);
  EXPECT_EQ(t.RecNo(), 4);
  // The text "1" was stored as the integer 1, and the unset PHOTO as null.
  EXPECT_EQ(t.FieldByName("ISVIP").Value(), Variant(1));
  EXPECT_TRUE(t.FieldByName("PHOTO").IsNull());

  t.Edit();
  t.FieldByName("NAME").SetAsString("Dorothea");
  // Cancel drops the edit buffer and restores the posted value.
  t.Cancel();
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Dora");
  t.Edit();
  t.FieldByName("NAME").SetAsString("Dorothea");
  t.Post();
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Dorothea");

  t.SetRecNo(2);
  // After Delete the cursor lands on the record that followed, so Clara becomes record 2.
  t.Delete();
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_EQ(t.FieldByName("NAME").AsString(), "Clara");

  // Assigning a field in dsBrowse, outside Append or Edit, is refused.
  EXPECT_THROW(t.FieldByName("NAME").SetAsString("outside edit"), EDatabaseError);
}

TEST_F(MemTableTest, BadValuesAreRefusedAndTheRecordIsNotAdded) {
  // Text that cannot become a number fails in the variant conversion itself.
  EXPECT_THROW(t.AppendRecord({Variant("Eve"), Variant("not a number")}), EVariantTypeCastError);
  // 40000 converts to an integer but lies outside the smallint range, so the table refuses it.
  EXPECT_THROW(t.AppendRecord({Variant("Eve"), Variant(40000)}), EDatabaseError);
  // Four values for three fields are refused.
  EXPECT_THROW(t.AppendRecord({Variant("a"), Variant(1), Variant(), Variant(1)}), EDatabaseError);
  // After each failure no record was added and the table is back in dsBrowse, not left in insert.
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_EQ(t.State(), TDataSetState::dsBrowse);
}

TEST(MemTable, RequiredFieldsNeedAValue) {
  TkbmMemTable t(nullptr);
  // NOTE omits size and required flag and takes the defaults; ID is required.
  t.SetFieldDefs({{"ID", TFieldType::ftInteger, 0, true}, {"NOTE", TFieldType::ftMemo}});
  t.Open();
  try {
    t.AppendRecord({Variant::Null(), Variant("x")});
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'ID' must have a value");
  }
  // A 64-bit 7 is stored in the ftInteger field as the same value as a plain Variant(7).
  t.AppendRecord({Variant(std::int64_t{7})});
  EXPECT_EQ(t.FieldByName("ID").Value(), Variant(7));
  EXPECT_TRUE(t.FieldByName("NOTE").IsNull());
}

TEST(MemTable, FieldDefinitionsChangeOnlyWhileClosedAndMustBeUnique) {
  TkbmMemTable t(nullptr);
  // Names differing only in case count as duplicates, and an empty name is refused.
  EXPECT_THROW(t.SetFieldDefs({{"A", TFieldType::ftInteger}, {"a", TFieldType::ftString}}),
               EDatabaseError);
  EXPECT_THROW(t.SetFieldDefs({{"", TFieldType::ftInteger}}), EDatabaseError);
  t.SetFieldDefs({{"A", TFieldType::ftInteger}});
  t.Open();
  // Definitions can change only while the table is closed.
  EXPECT_THROW(t.SetFieldDefs({{"B", TFieldType::ftInteger}}), EDatabaseError);
  t.AppendRecord({Variant(1)});
  t.Close();
  // New definitions discard every record stored under the old ones.
  t.SetFieldDefs({{"B", TFieldType::ftInteger}});
  EXPECT_EQ(t.RecordCount(), 0);  // records of the old definitions are gone
}

TEST(MemTable, FailedLoadLeavesTheTableAsItWas) {
  TkbmMemTable t(nullptr);
  // Content pairs definitions with records; this load succeeds and leaves the table open on value
  // 1.
  t.LoadContent({{{"A", TFieldType::ftInteger}}, {{Variant(1)}}});
  EXPECT_THROW(t.LoadContent({{{"A", TFieldType::ftInteger}, {"a", TFieldType::ftInteger}}, {}}),
               EDatabaseError);
  EXPECT_THROW(t.LoadContent({{{"B", TFieldType::ftInteger}}, {{Variant("x")}}}),
               EVariantTypeCastError);
  // A row with more values than fields raises EMemTableError, unlike the other two failures.
  EXPECT_THROW(t.LoadContent({{{"B", TFieldType::ftInteger}}, {{Variant(1), Variant(2)}}}),
               EMemTableError);
  // After each failed load the previous content and open state remain.
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(t.FieldByName("A").AsInteger(), 1);
}

// A table that fetches its rows as it opens, as a query does.
class TFetchingTable : public TkbmMemTable {
 public:
  TFetchingTable() : TkbmMemTable(nullptr) {}
  int Fetches = 0;

 protected:
  // Open calls InternalOpen each time. On the nth call it builds n rows, each holding n, and
  // AssignContent replaces the table's content, so a reopen shows 2 rows of 2.
  void InternalOpen() override {
    ++Fetches;
    TkbmTableContent rows{{{"RUN", TFieldType::ftInteger}}, {}};
    for (int i = 0; i < Fetches; ++i)
      rows.Records.push_back({Variant(std::int64_t{Fetches})});
    AssignContent(std::move(rows));
  }
};

TEST(MemTable, DescendantsFillTheTableAsItOpens) {
  TFetchingTable query;
  query.Open();
  EXPECT_EQ(query.RecordCount(), 1);
  EXPECT_EQ(query.RecNo(), 1);
  EXPECT_EQ(query.FieldByName("RUN").Value(), Variant(1));
  query.Close();
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2);
  EXPECT_EQ(query.FieldByName("RUN").AsInteger(), 2);
}

// A table given a photo and a name as a query hands them over, which shows where they are kept.
class THandOverTable : public TkbmMemTable {
 public:
  THandOverTable() : TkbmMemTable(nullptr) {}
  // Reads record 0's stored value through InternalGetValue, bypassing the field objects, to show
  // what the table keeps.
  const Variant& Stored(int field) const { return InternalGetValue(0, field); }
  TkbmTableContent Content;

 protected:
  // Moving Content in lets AssignContent take over the values' buffers.
  void InternalOpen() override { AssignContent(std::move(Content)); }
};

TEST(MemTable, ValuesAlreadyOfTheirFieldsKindAreKeptNotCopied) {
  THandOverTable table;
  table.Content = {{{"PHOTO", TFieldType::ftBlob},
                    {"NAME", TFieldType::ftString},
                    {"ID", TFieldType::ftInteger},
                    {"NOTE", TFieldType::ftMemo}},
                   {{Variant(TBytes(200 * 1024, 0xD8)), Variant(std::string(100, 'A')),
                     Variant(std::int64_t{7}), Variant(TBytes{'o', 'k'})}}};
  // The blob's buffer address is taken before Open so it can be compared with the stored one.
  const std::uint8_t* photo = table.Content.Records[0][0].IfBytes()->data();
  table.Open();
  ASSERT_NE(table.Stored(0).IfBytes(), nullptr);
  // The same address after Open shows the 200 KiB blob was moved in, not copied.
  EXPECT_EQ(table.Stored(0).IfBytes()->data(), photo);
  EXPECT_EQ(table.Stored(0).IfBytes()->size(), 200u * 1024);
  EXPECT_EQ(table.Stored(1), Variant(std::string(100, 'A')));
  // Values of another kind are still converted.
  EXPECT_EQ(table.Stored(2), Variant(std::int32_t{7}));
  EXPECT_EQ(table.Stored(3), Variant("ok"));
}

// Records what a data source and a field link hear.
struct Listener {
  explicit Listener(TDataSource& ds) {
    ds.OnStateChange = [this](TObject*) { log.push_back("state"); };
    ds.OnDataChange = [this](TObject*, TField*) { log.push_back("data"); };
    link.OnActiveChange = [this](TObject*) { log.push_back("active"); };
    link.OnDataChange = [this](TObject*) {
      shown = link.Field() ? link.Field()->AsString() : "<none>";
    };
    link.SetDataSource(&ds);
    link.SetFieldName("NAME");
    log.clear();
  }
  std::vector<std::string> log;
  std::string shown;
  TFieldDataLink link;
};

TEST_F(MemTableTest, DataSourceTellsControlsOfOpenCloseMoveAndEmpty) {
  TDataSource ds(nullptr);
  ds.SetDataSet(&t);
  Listener listener(ds);
  // The link resolved NAME to the table's field as soon as it was bound.
  EXPECT_EQ(listener.link.Field(), &t.FieldByName("NAME"));

  t.Next();
  EXPECT_EQ(listener.shown, "Boris");
  // A move raises only a data change, with no state change.
  EXPECT_EQ(listener.log, (std::vector<std::string>{"data"}));

  listener.log.clear();
  t.Close();
  EXPECT_EQ(listener.link.Field(), nullptr);
  EXPECT_EQ(listener.shown, "<none>");
  // Closing is heard as activation, then state, then data, and the link drops its field.
  EXPECT_EQ(listener.log, (std::vector<std::string>{"active", "state", "data"}));

  listener.log.clear();
  t.Open();
  EXPECT_EQ(listener.shown, "Анна");
  EXPECT_EQ(listener.log, (std::vector<std::string>{"active", "state", "data"}));

  listener.log.clear();
  t.EmptyTable();
  // On an empty table the field reads null, which shows as "".
  EXPECT_EQ(listener.shown, "");
  EXPECT_EQ(listener.log, (std::vector<std::string>{"data"}));

  listener.log.clear();
  t.First();  // already there: nothing moved, nothing to tell
  EXPECT_TRUE(listener.log.empty());
}

TEST_F(MemTableTest, ReloadingShowsTheNewFirstRecordThroughANewField) {
  TDataSource ds(nullptr);
  ds.SetDataSet(&t);
  Listener listener(ds);
  t.Close();
  t.EmptyTable();
  listener.log.clear();
  // The new definitions name the field "name"; the link's "NAME" still finds it because lookup
  // ignores case, and it binds to the new field object.
  t.LoadContent({{{"ID", TFieldType::ftInteger}, {"name", TFieldType::ftString, 20}},
                 {{Variant(5), Variant("Ewa")}}});
  EXPECT_EQ(listener.shown, "Ewa");
  EXPECT_EQ(listener.link.Field(), &t.FieldByName("NAME"));
  // Open, with everything new: heard once as activation.
  EXPECT_EQ(listener.log, (std::vector<std::string>{"active", "state", "data", "data"}));
}

TEST_F(MemTableTest, EditsReachTheFieldLink) {
  TDataSource ds(nullptr);
  ds.SetDataSet(&t);
  Listener listener(ds);
  t.Edit();
  // A field edit reaches the link at once, before Post.
  t.FieldByName("NAME").SetAsString("Anja");
  EXPECT_EQ(listener.shown, "Anja");
  t.Cancel();
  EXPECT_EQ(listener.shown, "Анна");
}

TEST_F(MemTableTest, DisabledControlsHearOneChangeWhenEnabled) {
  TDataSource ds(nullptr);
  ds.SetDataSet(&t);
  Listener listener(ds);
  // While controls are disabled nothing is heard. Enabling raises one data change for the final
  // position: Open returned to record 1 and Next moved to Boris.
  t.DisableControls();
  t.Last();
  t.Close();
  t.Open();
  t.Next();
  EXPECT_TRUE(listener.log.empty());
  t.EnableControls();
  EXPECT_EQ(listener.shown, "Boris");
  EXPECT_EQ(listener.log, (std::vector<std::string>{"data"}));
}

TEST(DataSource, BindingAndUnbindingInEitherDestructionOrder) {
  Listener* listener = nullptr;
  {
    // A unique_ptr lets the dataset be destroyed first, while the source is still alive.
    auto t = std::make_unique<TkbmMemTable>(nullptr);
    t->LoadContent({{{"NAME", TFieldType::ftString}}, {{Variant("Ann")}}});
    TDataSource ds(nullptr);
    ds.SetDataSet(t.get());
    // The listener lives on the heap so that it outlives the source's scope.
    listener = new Listener(ds);
    EXPECT_EQ(listener->shown, "Ann");
    t.reset();  // the dataset goes first: the source and the link see it closed
    EXPECT_EQ(ds.DataSet(), nullptr);
    EXPECT_EQ(listener->link.Field(), nullptr);
    EXPECT_EQ(listener->shown, "<none>");
  }
  // The source went before the link: the link is unbound, not dangling.
  EXPECT_EQ(listener->link.DataSource(), nullptr);
  EXPECT_FALSE(listener->link.Active());
  delete listener;
}

TEST(DataSource, RebindingTellsTheLinks) {
  TkbmMemTable a(nullptr), b(nullptr);
  a.LoadContent({{{"NAME", TFieldType::ftString}}, {{Variant("from a")}}});
  b.LoadContent({{{"NAME", TFieldType::ftString}}, {{Variant("from b")}}});
  TDataSource ds(nullptr);
  ds.SetDataSet(&a);
  Listener listener(ds);
  // Rebinding the source moves the link to b's field.
  ds.SetDataSet(&b);
  EXPECT_EQ(listener.shown, "from b");
  // Unbinding the source leaves the link with no field.
  ds.SetDataSet(nullptr);
  EXPECT_EQ(listener.shown, "<none>");
  a.Next();  // no longer bound: nothing heard
  EXPECT_EQ(listener.shown, "<none>");
}

TEST(DataSource, OwnedByAComponentAlongWithTheTable) {
  TComponent owner(nullptr);
  // The owner destroys both components, so neither is deleted here.
  auto* t = new TkbmMemTable(&owner);
  auto* ds = new TDataSource(&owner);
  ds->SetDataSet(t);
  t->LoadContent({{{"NAME", TFieldType::ftString}}, {{Variant("x")}}});
  EXPECT_EQ(ds->State(), TDataSetState::dsBrowse);
  // The owner frees the source and then the table; the sanitizers check nothing dangles.
}

}  // namespace
