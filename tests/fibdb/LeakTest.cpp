#include <gtest/gtest.h>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

namespace {

// Every handle of the client library (attachments, transactions, statements, cursors, blobs) is
// given back: the test binary runs under LeakSanitizer, which fails the run on any leak of ours.
TEST(LeakTest, ThousandOpenFetchCloseCycles) {
  testsupport::TestDatabaseCopy copy;
  TComponent owner(nullptr);
  auto* db = new TpFIBDatabase(&owner);
  auto* transaction = new TpFIBTransaction(&owner);
  auto* query = new TpFIBQuery(&owner);
  testsupport::ConfigureEmbedded(*db, copy);
  db->SetDefaultTransaction(transaction);
  query->SetDatabase(db);
  query->SQL().SetText("select * from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");

  int rows = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // Reattach now and then, so that attachments are released as well.
    if (cycle % 100 == 0) {
      db->Close();
      db->Open();
    }
    query->ParamByName("CARDDATA")
        .SetAsString(cycle % 2 ? testsupport::kCardVip : testsupport::kCardSeveralRows);
    query->ExecQuery();
    for (; !query->Eof(); query->Next()) {
      ASSERT_FALSE(query->FieldByName("NAME").AsString().empty());
      (void)query->FieldByName("PHOTO");
      ++rows;
    }
    query->Close();
    ASSERT_FALSE(transaction->InTransaction());
  }
  EXPECT_EQ(rows, 500 * 1 + 500 * 2);

  // The server's view: this attachment holds no statement or transaction beyond the ones of the
  // counting query itself and the prepared (closed) guest query.
  auto* monitor = new TpFIBQuery(&owner);
  monitor->SetDatabase(db);
  monitor->SQL().SetText(
      "select (select count(*) from mon$statements s"
      " where s.mon$attachment_id = current_connection),"
      " (select count(*) from mon$transactions t"
      " where t.mon$attachment_id = current_connection) from rdb$database");
  monitor->ExecQuery();
  EXPECT_LE(monitor->Fields(0).AsInteger(), 2);
  EXPECT_EQ(monitor->Fields(1).AsInteger(), 1);
  monitor->Close();
}

}  // namespace
