#include <gtest/gtest.h>

#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

namespace {

TEST(DatabaseTest, SQLDialectBelowOneIsRefused) {
  TpFIBDatabase db(nullptr);
  EXPECT_THROW(
      {
        try {
          db.SetSQLDialect(0);
        } catch (const EFIBError& e) {
          EXPECT_STREQ(e.what(), "SQL Dialect invalid");
          throw;
        }
      },
      EFIBError);
  EXPECT_EQ(db.SQLDialect(), 3);
}

}  // namespace
