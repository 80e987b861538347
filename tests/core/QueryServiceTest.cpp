// The query service's request contract, through a serving data module and loopback clients.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "CoreTestSupport.h"
#include "FirebirdTestSupport.h"
#include "kbmMWFIBQuery.h"
#include "kvReportTemplatesService.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "uKVQueryService.h"
#include "udmKVServer.h"

using namespace core_test;

namespace {

class QueryServiceTest : public ::testing::Test {
 protected:
  // The settings file is written before the module exists and names the copy as the database.
  // InitServer runs before SetActive(true), and the client connects only once the module serves,
  // on the port MainPort reports.
  void SetUp() override {
    WriteSettingsFile(ServingSettings(Database));
    Module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    Module->InitServer();
    Module->SetActive(true);
    Kiosk = std::make_unique<Client>(MainPort(*Module), "STANDARD");
  }
  // The client goes first, so it is closed while the module it talks to still exists.
  void TearDown() override {
    Kiosk.reset();
    Module.reset();
  }

  // Cells are read by field name rather than by position, matched without regard to case. A
  // missing field records a test failure and yields 0, so the test goes on to its other checks.
  int FieldIndex(const TkbmTableContent& table, const std::string& name) {
    for (std::size_t i = 0; i < table.FieldDefs.size(); ++i)
      if (SameText(table.FieldDefs[i].Name, name))
        return static_cast<int>(i);
    ADD_FAILURE() << "no field " << name;
    return 0;
  }

  // Members are built in declaration order, and Database is read from Copy.Path(), so it must stay
  // declared after Copy.
  ProgramFolderScope Folder;
  testsupport::TestDatabaseCopy Copy;
  const std::string Database = Copy.Path();
  std::unique_ptr<TdmKVServer> Module;
  std::unique_ptr<Client> Kiosk;
};

}  // namespace

TEST(QueryServiceClass, DescribesItselfToTheMiddleware) {
  EXPECT_EQ(TpmQueryService::GetDescriptionAbstract(), "Data Service");
  EXPECT_EQ(TpmQueryService::GetFlags(), TkbmMWServiceFlags{mwsfListed});
  EXPECT_EQ(TpmQueryService::GetVersion(), "kbmMW_1.0");
  EXPECT_EQ(TbmReportTemplateService::GetPrefServiceName(), "BRIGHTMOOR_FILESERVICE");
  EXPECT_EQ(TbmReportTemplateService::GetDescriptionAbstract(),
            "Сервис обеспечиваете передачу шаблонов отчетов на клиента");
  EXPECT_EQ(TbmReportTemplateService::GetFlags(), TkbmMWServiceFlags{mwsfListed});
  EXPECT_EQ(TbmReportTemplateService::GetVersion(), "kbmMW_1.0");
}

TEST(QueryServiceClass, QueryAuthenticationGrantsExecuteOnly) {
  TpmQueryService service(nullptr);
  for (const TkbmMWAccessPermissions& before :
       {TkbmMWAccessPermissions{}, TkbmMWAccessPermissions{mwapRead, mwapWrite, mwapAdmin}}) {
    // Whatever the permissions hold before, empty or read, write and admin, the handler must leave
    // exactly execute.
    TkbmMWAccessPermissions permissions = before;
    service.kbmMWQueryServiceAuthenticateQuery(&service, service.qGetLabelPrice,
                                               TkbmMWClientIdentity{"x", "y", "z"}, permissions);
    EXPECT_EQ(permissions, TkbmMWAccessPermissions{mwapExecute});
  }
}

TEST_F(QueryServiceTest, GuestLookupAnswersTheGuestInTheResultStream) {
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
  const TkbmTableContent table = Kiosk->ResultTable();
  ASSERT_EQ(table.Records.size(), 1u);
  const auto& row = table.Records[0];
  EXPECT_EQ(row[FieldIndex(table, "NAME")].AsString(), VipGuestName);
  EXPECT_EQ(row[FieldIndex(table, "BENEFITNAME")].AsString(), VipGuestBenefit);
  EXPECT_EQ(row[FieldIndex(table, "ISVIP")].AsInteger(), 1);
  EXPECT_EQ(row[FieldIndex(table, "PHOTO")].AsBytes(), VipGuestPhoto());
}

TEST_F(QueryServiceTest, ALargePhotoArrivesByteForByteInBothFormatsAndFollowsChanges) {
  // Random bytes shrink no more than a JPEG: "ZIPPED" sends them as they are. Sizes not a
  // multiple of a blob piece, so that the last piece is a short one.
  const auto photo = [](std::size_t size, unsigned seed) {
    // The generator is seeded, so each run sends the same bytes. Each size takes its own seed, 1
    // and then 2, so the second photo differs from the first.
    std::mt19937 random(seed);
    TBytes bytes(size);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    return bytes;
  };
  // Writes the photo through a separate embedded connection to the same copy, outside the running
  // module, so the lookups must see a change made elsewhere.
  const auto store = [this](const TBytes& bytes) {
    TpFIBDatabase database(nullptr);
    testsupport::ConfigureEmbedded(database, Copy);
    testsupport::ExecuteWrite(
        database, "update CUSTOMERS set PHOTO = :PHOTO where ID = 1",
        [&](TpFIBQuery& q) { q.ParamByName("PHOTO").SetValue(Variant(bytes)); });
  };
  // The ZIPPED client uses the load-balancing port while the kiosk uses the main port, so both
  // transports carry the photo.
  Client zipped(LoadBalancingPort(*Module), "ZIPPED");
  struct Road {
    const char* format;
    Client& client;
  } roads[] = {{"STANDARD", *Kiosk}, {"ZIPPED", zipped}};
  unsigned seed = 1;
  // The sizes are 204817 and 307205 bytes. The second photo replaces the first, so the second pass
  // also shows the lookup answers the updated row and not an earlier answer.
  for (const std::size_t size : {std::size_t{200 * 1024 + 17}, std::size_t{300 * 1024 + 5}}) {
    const TBytes expected = photo(size, seed++);
    store(expected);
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.format) + ", " + std::to_string(size) + " bytes");
      // Twice: the second lookup runs on the statement and transaction the first one left.
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(road.client.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}),
                  Variant("OK"));
        const TkbmTableContent table = road.client.ResultTable();
        ASSERT_EQ(table.Records.size(), 1u);
        EXPECT_EQ(table.Records[0][FieldIndex(table, "PHOTO")].AsBytes(), expected);
      }
    }
  }
}

// The field definitions still arrive. The FieldIndex calls alone check that NAME and PHOTO are
// present, failing the test otherwise.
TEST_F(QueryServiceTest, UnknownCardGivesFieldDefinitionsAndNoRow) {
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardUnknown)}), Variant("OK"));
  const TkbmTableContent table = Kiosk->ResultTable();
  EXPECT_TRUE(table.Records.empty());
  FieldIndex(table, "NAME");
  FieldIndex(table, "PHOTO");
}

TEST_F(QueryServiceTest, CardWithSeveralRowsGivesThemAll) {
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardSeveralRows)}), Variant("OK"));
  EXPECT_EQ(Kiosk->ResultTable().Records.size(), SeveralRowsCount);
}

TEST_F(QueryServiceTest, LabelLookupAnswersItsRows) {
  EXPECT_EQ(Kiosk->Call("GET_LABELBYBARCODE", {Variant(kLabelBarcode)}), Variant("OK"));
  EXPECT_FALSE(Kiosk->ResultTable().Records.empty());
}

TEST_F(QueryServiceTest, ProcedureFailureIsTheAnswerWithAnEmptyStream) {
  // The procedure's error for a blocked card comes back as the call's answer rather than as an
  // exception, and no result bytes come with it. The lookup after it shows the service still
  // serves.
  const Variant answer = Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardBlocked)});
  EXPECT_NE(answer.AsString().find(kBlockedCardMessage), std::string::npos) << answer.AsString();
  EXPECT_TRUE(Kiosk->ResultBytes().empty());
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
}

TEST_F(QueryServiceTest, MissingProcedureIsTheAnswerAndTheNextRequestRuns) {
  // The client and module are released before the procedure is dropped from the copy. They are
  // then rebuilt exactly as in SetUp, so the new module meets a database without the procedure.
  Kiosk.reset();
  Module.reset();
  DropProcedure(Database, "TARNWELL_GETLABELBYBARCODE");
  Module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
  Module->InitServer();
  Module->SetActive(true);
  Kiosk = std::make_unique<Client>(MainPort(*Module), "STANDARD");

  const Variant answer = Kiosk->Call("GET_LABELBYBARCODE", {Variant(kLabelBarcode)});
  EXPECT_NE(answer.AsString().find("TARNWELL_GETLABELBYBARCODE"), std::string::npos)
      << answer.AsString();
  EXPECT_TRUE(Kiosk->ResultBytes().empty());
  // A lookup right after the failed request still finds its one row.
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
  EXPECT_EQ(Kiosk->ResultTable().Records.size(), 1u);
}

TEST_F(QueryServiceTest, FunctionNamesAreExact) {
  // Names match only in upper case: both the lower-case name and "Ololo" are refused, and the
  // message shows the name upper-cased.
  EXPECT_EQ(Kiosk->FailureOf("get_vipcustomerbycarddata", {Variant(kCardVip)}),
            "Function 'GET_VIPCUSTOMERBYCARDDATA' not available");
  EXPECT_EQ(Kiosk->FailureOf("Ololo", {Variant("12")}), "Function 'OLOLO' not available");
}

TEST_F(QueryServiceTest, OloloConvertsItsArgumentAndAnswersNothing) {
  // "12" converts to an integer, and the call answers an empty variant with no stream. "abc" fails
  // that conversion.
  const Variant answer = Kiosk->Call("OLOLO", {Variant("12")});
  EXPECT_TRUE(answer.IsEmpty());
  EXPECT_TRUE(Kiosk->ResultBytes().empty());
  EXPECT_EQ(Kiosk->FailureOf("OLOLO", {Variant("abc")}),
            "Could not convert variant of type (UnicodeString) into type (Integer)");
}

TEST_F(QueryServiceTest, ArgumentConversions) {
  // A Null argument cannot become a string, but an unassigned Variant() passes the conversion and
  // finds no row.
  EXPECT_EQ(Kiosk->FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant::Null()}),
            "Could not convert variant of type (Null) into type (UnicodeString)");
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant()}), Variant("OK"));
  EXPECT_TRUE(Kiosk->ResultTable().Records.empty());
  // Only the first argument counts.
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip), Variant("ignored")}),
            Variant("OK"));
  EXPECT_EQ(Kiosk->ResultTable().Records.size(), 1u);
}

TEST_F(QueryServiceTest, CallWithoutArgumentFailsClearly) {
  // Each function refuses an empty argument list with its own name in the message. The call after
  // the loop shows the connection is still usable.
  for (const char* function : {"OLOLO", "GET_VIPCUSTOMERBYCARDDATA", "GET_LABELBYBARCODE"}) {
    SCOPED_TRACE(function);
    EXPECT_EQ(Kiosk->FailureOf(function, {}),
              std::string("Function '") + function + "' needs an argument");
  }
  EXPECT_EQ(Kiosk->Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
}

TEST_F(QueryServiceTest, MiddlewareOperationsNeedingMoreThanExecuteAreRefused) {
  // Both operations need more than execute, which is all the query authentication hands out, so
  // both are refused.
  EXPECT_EQ(Kiosk->FailureOf("MOREDATA", {Variant("qRESTAURANTGETVIPCUSTOMERBYDATA")}),
            "Not authenticated");
  EXPECT_EQ(Kiosk->FailureOf("METADATA", {}), "Not authenticated");
}

TEST_F(QueryServiceTest, WrongPasswordIsRefusedBeforeTheService) {
  Client intruder(MainPort(*Module), "STANDARD", KioskUserName, "000");
  EXPECT_EQ(intruder.FailureOf("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}),
            "Not authenticated");
  // "abc" would fail OLOLO's conversion, yet the answer is still "Not authenticated", so the
  // password is checked before any argument is converted.
  EXPECT_EQ(intruder.FailureOf("OLOLO", {Variant("abc")}), "Not authenticated");
}
