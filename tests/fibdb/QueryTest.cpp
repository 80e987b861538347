/*
 * Exercises the database layer's query component against an embedded copy of the test database:
 * stored procedures that return guests and labels, text in the connection's character set, blobs,
 * every parameter kind, named-parameter parsing and the error path. Each GuestQueryTest test
 * builds a fresh copy, opens it and runs statements through one shared TpFIBQuery. That query's
 * default transaction is a read transaction, and writes go through a second, write transaction.
 * Several tests check that the transaction a query started has ended once the query closes or
 * fails. The last test runs the same lookups from several threads, each with its own connection,
 * and counts the errors that one process-wide handler sees.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "pFibErrorHandler.h"

namespace {

using testsupport::TestDatabaseCopy;

// Members are initialised in declaration order, so copy and owner exist before the database, the
// two transactions and the query are created with owner as their owner.
class GuestQueryTest : public ::testing::Test {
 protected:
  // Both transactions use nowait, so a lock conflict fails at once instead of waiting, and
  // rec_version with read_committed, so the read transaction sees rows the write transaction has
  // committed. Statements given no transaction of their own run in readTransaction, and
  // SetTransaction(nullptr) later in the tests returns a query to that default.
  GuestQueryTest() {
    testsupport::ConfigureEmbedded(*db, copy);
    readTransaction->TRParams().SetText("read\nnowait\nrec_version\nread_committed");
    writeTransaction->TRParams().SetText("write\nnowait\nrec_version\nread_committed");
    db->SetDefaultTransaction(readTransaction);
    db->SetDefaultUpdateTransaction(writeTransaction);
    query->SetDatabase(db);
    db->Open();
  }

  // Reuses the fixture's query, so any earlier result set of it is replaced; callers read the rows
  // through query afterwards.
  void OpenGuest(const std::string& card) {
    query->SQL().SetText("select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
    query->ParamByName("CARDDATA").SetAsString(card);
    query->ExecQuery();
  }

  // Runs sql on a short-lived query of its own in writeTransaction, leaving the fixture's query
  // and its parameters untouched; the statement is destroyed when the call returns.
  void Execute(const std::string& sql) {
    TpFIBQuery statement(nullptr);
    statement.SetDatabase(db);
    statement.SetTransaction(writeTransaction);
    statement.SQL().SetText(sql);
    statement.ExecQuery();
  }

  TestDatabaseCopy copy;
  TComponent owner{nullptr};
  TpFIBDatabase* db = new TpFIBDatabase(&owner);
  TpFIBTransaction* readTransaction = new TpFIBTransaction(&owner);
  TpFIBTransaction* writeTransaction = new TpFIBTransaction(&owner);
  TpFIBQuery* query = new TpFIBQuery(&owner);
};

TEST_F(GuestQueryTest, VipGuestComesBackInUtf8WithItsJpegPhoto) {
  OpenGuest(testsupport::kCardVip);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("ID"), Variant(std::int32_t{1}));
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Иванова Анна Сергеевна");
  EXPECT_EQ(query->FieldByName("BENEFITNAME").AsString(), "Скидка 10%");
  EXPECT_EQ(query->FieldByName("ISVIP"), Variant(std::int32_t{1}));
  // The photo must come back byte for byte equal to the JPEG fixture file.
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-ivanova.jpg"));
  EXPECT_EQ(query->FieldByName("NOTE"), Variant("Предпочитает столик у окна"));
  EXPECT_EQ(query->FieldByName("DISCOUNT"), Variant(10.0));
  query->Next();
  EXPECT_TRUE(query->Eof());
  // Closing the query ends the read transaction it started, which the last check relies on.
  query->Close();
  EXPECT_FALSE(readTransaction->InTransaction());
}

TEST_F(GuestQueryTest, GuestWithPngPhoto) {
  OpenGuest(testsupport::kCardPng);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Петров Пётр Ильич");
  EXPECT_EQ(query->FieldByName("ISVIP"), Variant(std::int32_t{0}));
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-petrov.png"));
  // This guest's NOTE is SQL NULL, reported through IsNull rather than as an empty string.
  EXPECT_TRUE(query->FieldByName("NOTE").IsNull());
}

TEST_F(GuestQueryTest, CardWithSeveralRows) {
  OpenGuest(testsupport::kCardSeveralRows);
  std::vector<std::string> names;
  std::vector<Variant> benefits;
  // Walks every row the procedure returns for the card; the second guest has no benefit, so its
  // BENEFITNAME is Variant::Null() and not an empty string.
  for (; !query->Eof(); query->Next()) {
    names.push_back(query->FieldByName("NAME").AsString());
    benefits.push_back(query->FieldByName("BENEFITNAME"));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Сидоренко Олег Викторович", "Сидоренко Мария Алексеевна"}));
  EXPECT_EQ(benefits, (std::vector<Variant>{Variant("Скидка 10%"), Variant::Null()}));
}

TEST_F(GuestQueryTest, NullFlagAndPhotoComeAsNull) {
  OpenGuest(testsupport::kCardNullVip);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Кузнецов Игорь Дмитриевич");
  EXPECT_TRUE(query->FieldByName("ISVIP").IsNull());
  EXPECT_TRUE(query->FieldByName("PHOTO").IsNull());
  EXPECT_TRUE(query->FieldByName("BIRTHDAY").IsNull());
}

TEST_F(GuestQueryTest, UnknownCardGivesFieldDefinitionsAndNoRow) {
  OpenGuest(testsupport::kCardUnknown);
  EXPECT_TRUE(query->Eof());
  // With no current row FieldByName throws the client-side error, yet FieldDefs still describes
  // every output column of the prepared statement.
  EXPECT_THROW(query->FieldByName("NAME"), EFIBClientError);
  // Each entry gives the name, the field type, a size and a flag; only the two text columns carry
  // a size.
  const TFieldDefs expected = {
      {"ID", TFieldType::ftInteger, 0, false},          {"NAME", TFieldType::ftString, 100, false},
      {"BENEFITNAME", TFieldType::ftString, 60, false}, {"ISVIP", TFieldType::ftSmallint, 0, false},
      {"PHOTO", TFieldType::ftBlob, 0, false},          {"NOTE", TFieldType::ftMemo, 0, false},
      {"BIRTHDAY", TFieldType::ftDateTime, 0, false},   {"DISCOUNT", TFieldType::ftFloat, 0, false},
  };
  EXPECT_EQ(query->FieldDefs(), expected);
}

TEST_F(GuestQueryTest, ProcedureExceptionArrivesAsItsMessage) {
  try {
    OpenGuest(testsupport::kCardBlocked);
    FAIL() << "the blocked card opened";
  } catch (const EFIBError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(testsupport::kBlockedCardMessage), std::string::npos) << message;
    EXPECT_NE(message.find("E_CARD_BLOCKED"), std::string::npos) << message;
    EXPECT_EQ(TpFibErrorHandler::KindOf(e, true), keException);
  }
  // A failed open leaves the query closed and its transaction ended, so the same query runs the
  // next request without any cleanup.
  EXPECT_FALSE(query->IsOpen());
  EXPECT_FALSE(readTransaction->InTransaction());
  OpenGuest(testsupport::kCardVip);  // the next request runs normally
  EXPECT_FALSE(query->Eof());
}

TEST_F(GuestQueryTest, LabelProcedure) {
  query->SQL().SetText("select *\nfrom TARNWELL_GETLABELBYBARCODE(:BARCODE)");
  query->ParamByName("BARCODE").SetAsString(testsupport::kLabelBarcode);
  query->ExecQuery();
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("GOODSNAME").AsString(), "Чай чёрный «Байховый», 100 г");
  EXPECT_DOUBLE_EQ(query->FieldByName("PRICE").AsDouble(), 149.90);
  EXPECT_EQ(query->FieldByName("UNITNAME").AsString(), "шт");
}

TEST_F(GuestQueryTest, MissingProcedureRaisesFirebirdsMessage) {
  query->SQL().SetText("select * from NO_SUCH_PROCEDURE(:X)");
  query->ParamByName("X").SetAsString("1");
  try {
    query->ExecQuery();
    FAIL() << "a missing procedure ran";
  } catch (const EFIBError& e) {
    // The server's message names the missing procedure, and the SQL code is negative, as Firebird
    // reports errors.
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_PROCEDURE"), std::string::npos) << e.what();
    EXPECT_LT(e.SQLCode(), 0);
  }
  // The failed statement still ends the read transaction it started.
  EXPECT_FALSE(readTransaction->InTransaction());
}

TEST_F(GuestQueryTest, TextParametersGoInTheConnectionsCharacterSet) {
  // The insert goes through writeTransaction; the select below switches back to the default read
  // transaction, which sees the row only once it has been committed.
  query->SetTransaction(writeTransaction);
  query->SQL().SetText("insert into BENEFITS (ID, NAME) values (:ID, :NAME)");
  query->ParamByName("ID").SetAsString("7");
  // Cyrillic letters, guillemets and a dash are sent in the connection's character set and must
  // come back unchanged, also when used as a value in a where clause.
  query->ParamByName("NAME").SetAsString("Ужин «Всё включено» — ёж");
  query->ExecQuery();

  query->SetTransaction(nullptr);
  query->SQL().SetText("select ID, NAME from BENEFITS where NAME = :NAME");
  query->ParamByName("NAME").SetAsString("Ужин «Всё включено» — ёж");
  query->ExecQuery();
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->Fields(0), Variant(std::int32_t{7}));
  EXPECT_EQ(query->Fields(1).AsString(), "Ужин «Всё включено» — ёж");
}

TEST_F(GuestQueryTest, TextTheCharacterSetCannotHoldIsRefused) {
  query->SetTransaction(writeTransaction);
  query->SQL().SetText("insert into BENEFITS (ID, NAME) values (8, :NAME)");
  // Characters the connection's character set cannot represent make ExecQuery throw; the write
  // transaction is ended, and the count below shows that no row with ID 8 was stored.
  query->ParamByName("NAME").SetAsString("Кофе 咖啡");
  EXPECT_THROW(query->ExecQuery(), EFIBError);
  EXPECT_FALSE(writeTransaction->InTransaction());
  query->SetTransaction(nullptr);
  query->SQL().SetText("select count(*) from BENEFITS where ID = 8");
  query->ExecQuery();
  EXPECT_EQ(query->Fields(0).AsInteger(), 0);
}

TEST_F(GuestQueryTest, LargeBlobsRoundTrip) {
  // Fills 300 KiB with seeded pseudo-random bytes, so every run writes the same data while no
  // repeating pattern can hide a truncated read.
  TBytes photo(300 * 1024);
  std::mt19937 random(42);
  for (auto& byte : photo)
    byte = static_cast<std::uint8_t>(random());
  // Repeats a sentence until the note is at least 100000 bytes; each Cyrillic letter takes two
  // bytes in UTF-8.
  std::string note;
  while (note.size() < 100000)
    note += "Гость просит зелёный чай без сахара. ";

  query->SetTransaction(writeTransaction);
  query->SQL().SetText("update CUSTOMERS set PHOTO = :PHOTO, NOTE = :NOTE where ID = :ID");
  query->ParamByName("PHOTO").SetValue(Variant(photo));
  query->ParamByName("NOTE").SetAsString(note);
  query->ParamByName("ID").SetValue(Variant(std::int32_t{5}));
  query->ExecQuery();
  EXPECT_EQ(query->RowsAffected(), 1);

  // Customer 5 is the guest kCardNullVip finds, so this lookup reads back the blobs just written.
  OpenGuest(testsupport::kCardNullVip);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(), photo);
  EXPECT_EQ(query->FieldByName("NOTE").AsString(), note);
}

// Each blob column's buffer starts at the size of the last blob read from it; a photo after a
// larger one must come back whole and without the larger one's room.
TEST_F(GuestQueryTest, PhotosOfChangingSizeComeBackWholeAndTight) {
  // Writes a photo of size bytes to customer 5 through a query of its own and returns the bytes
  // written. Each byte depends on the seed and the position, so every round's photo differs from
  // the last and a stale or shifted buffer fails the comparison.
  auto setPhoto = [&](std::size_t size, std::uint8_t seed) {
    TBytes photo(size);
    for (std::size_t i = 0; i < size; ++i)
      photo[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    TpFIBQuery update(nullptr);
    update.SetDatabase(db);
    update.SetTransaction(writeTransaction);
    update.SQL().SetText("update CUSTOMERS set PHOTO = :PHOTO where ID = 5");
    update.ParamByName("PHOTO").SetValue(Variant(photo));
    update.ExecQuery();
    return photo;
  };
  // The sizes repeat one size, grow to 3 MiB and then shrink. After the 3 MiB read, the 61 KiB
  // photo may have a capacity of at most 61 + 64 = 125 KiB, so a buffer kept at the larger size
  // fails. Size 0 must still arrive as bytes, because IfBytes is asserted non-null.
  constexpr std::size_t kSizes[] = {200 * 1024, 200 * 1024, 3 * 1024 * 1024, 61 * 1024, 10,
                                    60 * 1024,  0,          60 * 1024 + 1,   500 * 1024};
  std::uint8_t seed = 1;
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const TBytes photo = setPhoto(size, seed++);
    OpenGuest(testsupport::kCardNullVip);
    ASSERT_FALSE(query->Eof());
    const TBytes* read = query->FieldByName("PHOTO").IfBytes();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, photo);
    // The capacity may exceed the photo's size by at most 64 KiB of slack.
    EXPECT_LE(read->capacity(), size + 64 * 1024);
    query->Close();
  }
}

TEST_F(GuestQueryTest, ParameterValuesOfEveryKind) {
  query->SetTransaction(writeTransaction);
  query->SQL().SetText(
      "update CUSTOMERS set ISVIP = :VIP, DISCOUNT = :DISCOUNT, BIRTHDAY = :BIRTHDAY,"
      " BENEFIT_ID = :BENEFIT where ID = :ID");
  // Each parameter receives a different Variant kind: a bool, a double, a TDateTime, an explicit
  // null and a 64-bit integer for the ID.
  query->ParamByName("VIP").SetValue(Variant(true));
  query->ParamByName("DISCOUNT").SetValue(Variant(12.5));
  query->ParamByName("BIRTHDAY").SetValue(Variant(TDateTime{31120.75}));  // 1985-03-14 18:00
  query->ParamByName("BENEFIT").SetNull();
  query->ParamByName("ID").SetValue(Variant(std::int64_t{2}));
  query->ExecQuery();
  EXPECT_EQ(query->RowsAffected(), 1);

  query->SetTransaction(nullptr);
  query->SQL().SetText(
      "select ISVIP, DISCOUNT, BIRTHDAY, BENEFIT_ID from CUSTOMERS where ID = :ID");
  query->ParamByName("ID").SetAsString("2");
  query->ExecQuery();
  ASSERT_FALSE(query->Eof());
  // The bool written to ISVIP comes back as the 32-bit integer 1.
  EXPECT_EQ(query->Fields(0), Variant(std::int32_t{1}));
  EXPECT_EQ(query->Fields(1), Variant(12.5));
  EXPECT_EQ(query->Fields(2), Variant(TDateTime{31120.75}));
  EXPECT_TRUE(query->Fields(3).IsNull());
}

TEST_F(GuestQueryTest, NamedParametersOutsideLiteralsAndComments) {
  query->SQL().SetText(
      "select count(*) from CUSTOMERS /* :NOT_A_PARAM */\n"
      "where (ID = :ID or ID = :id + 1) -- :NOR_THIS\n"
      "and NAME <> ':NEITHER'");
  // The block comment, the line comment and the string literal hold no parameters, and :ID and :id
  // count as one, so the SQL has a single parameter, named as first written.
  EXPECT_EQ(query->ParamCount(), 1);
  EXPECT_EQ(query->Params(0).Name(), "ID");
  EXPECT_EQ(query->FindParam("NOT_A_PARAM"), nullptr);
  // Name lookup ignores case. Both occurrences take the value 3, so a count of 2 means that
  // customers 3 and 4 both match.
  query->ParamByName("Id").SetValue(Variant(std::int32_t{3}));
  query->ExecQuery();
  EXPECT_EQ(query->Fields(0).AsInteger(), 2);
  // Text inside the literal is not a parameter, so asking for it by name throws.
  EXPECT_THROW(query->ParamByName("NEITHER"), EFIBClientError);
}

TEST_F(GuestQueryTest, ParameterValuesSurviveASqlChange) {
  query->SQL().SetText("select NAME from CUSTOMERS where ID = :ID");
  query->ParamByName("ID").SetValue(Variant(std::int32_t{2}));
  // Replacing the SQL keeps the value of a parameter whose name also appears in the new text, so
  // ID is still 2 when the query runs.
  query->SQL().SetText("select ID, NAME from CUSTOMERS where ID = :ID");
  query->ExecQuery();
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Петров Пётр Ильич");
}

TEST_F(GuestQueryTest, ErrorHandlerSeesErrorsAndCanSuppressThem) {
  // Every error of the query passes through OnFIBErrorEvent with the query as sender, and doRaise
  // decides whether EFIBError propagates.
  TpFibErrorHandler handler(nullptr);
  std::vector<TKindIBError> kinds;
  bool suppress = false;
  handler.OnFIBErrorEvent = [&](TObject* sender, EFIBError& error, TKindIBError kind,
                                bool& doRaise) {
    EXPECT_EQ(sender, query);
    EXPECT_NE(std::string(error.what()).find(testsupport::kBlockedCardMessage), std::string::npos);
    kinds.push_back(kind);
    doRaise = !suppress;
  };
  EXPECT_THROW(OpenGuest(testsupport::kCardBlocked), EFIBError);
  suppress = true;
  // Suppressed, the error no longer raises EFIBError; the operation still ends, silently.
  try {
    OpenGuest(testsupport::kCardBlocked);
    FAIL() << "a failed statement reported success";
  } catch (const EFIBError&) {
    FAIL() << "the suppressed error was raised";
  } catch (const EAbort& e) {
    EXPECT_NE(std::string(e.what()).find(testsupport::kBlockedCardMessage), std::string::npos);
  }
  // Both failures reached the handler, once raised and once suppressed.
  EXPECT_EQ(kinds, (std::vector<TKindIBError>{keException, keException}));
}

TEST_F(GuestQueryTest, ExecuteProcedureGivesOneRow) {
  // The procedure is created through Execute in the write transaction; the query then runs it in
  // the default read transaction.
  Execute("create procedure ADD_ONE (X integer) returns (Y integer) as begin Y = X + 1; end");
  query->SQL().SetText("execute procedure ADD_ONE(:X)");
  query->ParamByName("X").SetValue(Variant(std::int32_t{41}));
  // execute procedure yields its output parameters as exactly one row: Y = 41 + 1 = 42, and a
  // single Next reaches Eof.
  query->ExecQuery();
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("Y"), Variant(std::int32_t{42}));
  query->Next();
  EXPECT_TRUE(query->Eof());
  query->Close();
  EXPECT_FALSE(readTransaction->InTransaction());
}

}  // namespace

namespace {

// Connection pools give each thread a database of its own; the layer's shared parts (the client
// library's entry points, the process's error handler) take any number of them at once.
TEST(ConcurrentConnectionsTest, ThreadsWithTheirOwnConnections) {
  testsupport::TestDatabaseCopy copy;
  // One handler serves the whole process, so the counter is atomic, since the threads report
  // through it at the same time.
  TpFibErrorHandler handler(nullptr);
  std::atomic<int> exceptions{0};
  handler.OnFIBErrorEvent = [&](TObject*, EFIBError&, TKindIBError kind, bool&) {
    if (kind == keException)
      ++exceptions;
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> names{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread builds its own database object and query over the same database copy, so
      // threads share only the process-wide parts.
      testsupport::EmbeddedReadQuery lookupQuery(
          copy, "select NAME from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
      TpFIBQuery* query = lookupQuery.Query;
      lookupQuery.Database->Open();
      for (int round = 0; round < kRounds; ++round) {
        query->ParamByName("CARDDATA").SetAsString(testsupport::kCardVip);
        query->ExecQuery();
        if (query->Fields(0).AsString() == "Иванова Анна Сергеевна")
          ++names;
        query->Close();
        // The blocked card throws, and a failed ExecQuery leaves the query closed, so continue
        // skips the Close that the successful path needs.
        query->ParamByName("CARDDATA").SetAsString(testsupport::kCardBlocked);
        try {
          query->ExecQuery();
        } catch (const EFIBError&) {
          continue;
        }
        query->Close();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Every round of every thread found the guest once and raised once: 4 × 25 = 100 of each.
  EXPECT_EQ(names, kThreads * kRounds);
  EXPECT_EQ(exceptions, kThreads * kRounds);
}

}  // namespace
