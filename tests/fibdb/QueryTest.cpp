#include <gtest/gtest.h>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

namespace {

using testsupport::TestDatabaseCopy;

class GuestQueryTest : public ::testing::Test {
 protected:
  GuestQueryTest() {
    testsupport::ConfigureEmbedded(*db, copy);
    transaction->TRParams().SetText("read\nnowait\nrec_version\nread_committed");
    db->SetDefaultTransaction(transaction);
    query->SetDatabase(db);
    db->Open();
  }

  void OpenGuest(const std::string& card) {
    query->SQL().SetText("select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
    query->ParamByName("CARDDATA").SetAsString(card);
    query->ExecQuery();
  }

  TestDatabaseCopy copy;
  TComponent owner{nullptr};
  TpFIBDatabase* db = new TpFIBDatabase(&owner);
  TpFIBTransaction* transaction = new TpFIBTransaction(&owner);
  TpFIBQuery* query = new TpFIBQuery(&owner);
};

TEST_F(GuestQueryTest, VipGuestComesBackInUtf8WithItsJpegPhoto) {
  OpenGuest(testsupport::kCardVip);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldByName("NAME").AsString(), "Иванова Анна Сергеевна");
  EXPECT_EQ(query->FieldByName("BENEFITNAME").AsString(), "Скидка 10%");
  EXPECT_EQ(query->FieldByName("ISVIP").AsInteger(), 1);
  EXPECT_EQ(query->FieldByName("PHOTO").AsBytes(),
            testsupport::ReadFixtureFile("photos/guest-ivanova.jpg"));
  query->Next();
  EXPECT_TRUE(query->Eof());
  query->Close();
}

}  // namespace
