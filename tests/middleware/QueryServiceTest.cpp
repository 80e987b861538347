/*
 * Tests a query service that runs only queries registered by name as components owned by it, never
 * a statement or table name sent by the client. The fixture gives the service one fake query
 * "qGuests" and a result stream. It also installs an OnAuthenticateQuery hook that records each
 * query name it is asked about and grants whatever `granted` holds. Perform sends a function
 * through PerformFunction under a fixed identity. Refusal turns a thrown Exception into its
 * message, so each test can check both what was answered and whether the query was ever touched.
 */
#include <gtest/gtest.h>

#include "kbmMWQueryService.h"

namespace {

// A named query that records what the service did with it.
class TFakeQuery : public TComponent, public IkbmMWServiceQuery {
 public:
  explicit TFakeQuery(TComponent* owner, std::string name) : TComponent(owner) {
    SetName(std::move(name));
  }
  void BindParamValues(const TVariantArray& values) override { Bound = values; }
  // Counts each open, so the tests can show that refused requests never opened the query.
  void OpenQuery() override {
    Open = true;
    ++Opened;
  }
  void CloseQuery() override { Open = false; }
  // Answers 7 here and 3 below, so a test can tell whether an answer came from execution or from a
  // record count.
  int ExecuteQuery() override { return 7; }
  int QueryRecordCount() override { return 3; }
  // Writes "defs+rows" or "defs", so a test can see in the result stream whether rows were asked
  // for.
  void WriteResult(TMemoryStream& stream, TkbmCustomStreamFormat*, bool withRows) override {
    const std::string text = withRows ? "defs+rows" : "defs";
    stream.Write(text.data(), text.size());
  }
  TVariantArray Bound;
  bool Open = false;
  int Opened = 0;
};

class QueryServiceTest : public ::testing::Test {
 protected:
  QueryServiceTest() {
    service.SetResultStream(&result);
    // Tests change `granted` between calls to change the rights that every later call receives.
    service.OnAuthenticateQuery = [this](TObject*, TComponent* query, const TkbmMWClientIdentity&,
                                         TkbmMWAccessPermissions& permissions) {
      asked.push_back(query->Name());
      permissions = granted;
    };
  }
  Variant Perform(const std::string& func, TVariantArray args) {
    return service.PerformFunction(func, ident, args);
  }
  // Gives "(accepted)" when nothing is thrown, so a wrong acceptance shows up as a readable
  // mismatch.
  std::string Refusal(const std::string& func, TVariantArray args) {
    try {
      Perform(func, std::move(args));
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(accepted)";
  }
  TkbmMWQueryService service{nullptr};
  // The members are built in order, so `service` already exists when the query is created as its
  // child.
  TFakeQuery* query = new TFakeQuery(&service, "qGuests");
  TMemoryStream result;
  TkbmMWClientIdentity ident{"u", "p", ""};
  TkbmMWAccessPermissions granted{mwapExecute};
  std::vector<std::string> asked;
};

std::string Text(const TMemoryStream& s) {
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// QUERY binds the inner array as parameters, answers the record count 3, writes rows, closes the
// query again and consults the hook exactly once.
TEST_F(QueryServiceTest, QueryRunsANamedQueryWithBoundValues) {
  const Variant answer =
      Perform("query", {Variant("qGuests"), Variant(TVariantArray{Variant("12345")})});
  EXPECT_EQ(answer, Variant(3));
  EXPECT_EQ(query->Bound, TVariantArray{Variant("12345")});
  EXPECT_FALSE(query->Open);
  EXPECT_EQ(Text(result), "defs+rows");
  EXPECT_EQ(asked, std::vector<std::string>{"qGuests"});
}

TEST_F(QueryServiceTest, DefinitionsAndExecute) {
  // Both "@qGuests" and lower-case "qguests" resolve to the query. EXECUTE binds the arguments
  // after the name ("x") and answers 7. The three calls give three hook consultations.
  EXPECT_EQ(Perform("DEFINITIONS", {Variant("@qGuests")}), Variant(3));
  EXPECT_EQ(Text(result), "defs");
  EXPECT_EQ(Perform("FieldDefs", {Variant("qguests")}), Variant(3));
  EXPECT_EQ(Perform("EXECUTE", {Variant("qGuests"), Variant("x")}), Variant(7));
  EXPECT_EQ(query->Bound, TVariantArray{Variant("x")});
  EXPECT_EQ(asked.size(), 3u);
}

// Every function refuses a statement, a table name, an empty Variant, a number and a bare "@",
// before the hook runs or the query opens.
TEST_F(QueryServiceTest, ClientStatementsAndNamesNeverRun) {
  for (const auto& func :
       {"QUERY", "DEFINITIONS", "FIELDDEFS", "EXECUTE", "RESOLVE", "FIELDDATA", "MOREDATA"}) {
    for (const Variant& first : {Variant("select * from GUESTS"), Variant("GUESTS"), Variant(),
                                 Variant(1), Variant("@")}) {
      SCOPED_TRACE(std::string(func) + " " + first.AsString());
      EXPECT_NE(Refusal(func, {first}).find("are not accepted"), std::string::npos);
    }
  }
  EXPECT_EQ(query->Opened, 0);
  EXPECT_TRUE(asked.empty());
  // Even with both Allow flags set, a client statement is still refused.
  service.AllowClientStatement = true;
  service.AllowClientTableName = true;
  EXPECT_NE(Refusal("QUERY", {Variant("select 1 from rdb$database")}).find("are not accepted"),
            std::string::npos);
}

TEST_F(QueryServiceTest, RightsDecideBeforeTheQueryIsUsed) {
  // Execute rights alone: MOREDATA needs read rights, METADATA its own unbound event.
  EXPECT_EQ(Refusal("MOREDATA", {Variant("qGuests")}), "Not authenticated");
  EXPECT_EQ(Refusal("FIELDDATA", {Variant("qGuests")}), "Not authenticated");
  EXPECT_EQ(Refusal("METADATA", {Variant("GUESTS")}), "Not authenticated");
  EXPECT_NE(Refusal("RESOLVE", {Variant("qGuests")}).find("RESOLVE refused"), std::string::npos);
  // With read rights only, QUERY is refused, while MOREDATA is served and answers 0.
  granted = {mwapRead};
  EXPECT_EQ(Refusal("QUERY", {Variant("qGuests")}), "Not authenticated");
  EXPECT_EQ(Perform("MOREDATA", {Variant("qGuests")}), Variant(0));
  // With no hook there are no rights at all, and the query is still never opened.
  service.OnAuthenticateQuery = nullptr;
  EXPECT_EQ(Refusal("QUERY", {Variant("qGuests")}), "Not authenticated");
  EXPECT_EQ(query->Opened, 0);
  // Once METADATA gets read rights, it still refuses the client table name "GUESTS".
  service.OnAuthenticateMetaData = [](TObject*, const TkbmMWClientIdentity&,
                                      TkbmMWAccessPermissions& p) { p = {mwapRead}; };
  EXPECT_NE(Refusal("METADATA", {Variant("GUESTS")}).find("are not accepted"), std::string::npos);
}

TEST_F(QueryServiceTest, InventoryListsTheNamedQueries) {
  // The plain component owned by the service is left out: inventory lists only the query
  // components, in creation order.
  new TFakeQuery(&service, "qLabels");
  new TComponent(&service);  // not a query
  EXPECT_EQ(Perform("inventory", {}),
            Variant(TVariantArray{Variant("qGuests"), Variant("qLabels")}));
}

TEST_F(QueryServiceTest, OtherNamesAreNotAvailable) {
  // The unknown name is reported upper-cased, and an empty name gives empty quotes.
  EXPECT_EQ(Refusal("get_vipcustomerbycarddata", {Variant("1")}),
            "Function 'GET_VIPCUSTOMERBYCARDDATA' not available");
  EXPECT_EQ(Refusal("", {}), "Function '' not available");
}

}  // namespace
