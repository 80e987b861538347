/*
 * Puts a fixed-seed random photo on customer 1, calls the VIP-card stored procedure directly on a
 * kept-open attachment, drives a simple client over its own TCP transport, and hosts the server
 * core in this process. DirectLookup's constructor opens the database under a read-only,
 * read-committed transaction and sets the SQL once, so each Lookup only binds the card, fetches
 * every row and closes. ServingCore writes its settings file first, then creates, initialises and
 * activates the module; its destructor deactivates it.
 */
#include "BenchSupport.h"

#include <cstdint>
#include <random>

#include "FirebirdTestSupport.h"
#include "udmKVServer.h"

namespace bench {

namespace {

constexpr const char* kProcedureSql = "select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)";

TBytes RandomPhoto(std::size_t size) {
  // The fixed seed gives the same bytes every run; each byte is the low 8 bits of one 32-bit draw.
  std::mt19937 random(20261214);
  TBytes photo(size);
  for (auto& byte : photo)
    byte = static_cast<std::uint8_t>(random());
  return photo;
}

}  // namespace

void PutLargePhoto(const DatabaseSetup& setup, std::size_t size) {
  TpFIBDatabase database(nullptr);
  setup(database);
  // Only the row with ID 1 is updated.
  testsupport::ExecuteWrite(database, "update CUSTOMERS set PHOTO = :PHOTO where ID = 1",
                            [size](TpFIBQuery& update) {
                              update.ParamByName("PHOTO").SetValue(Variant(RandomPhoto(size)));
                            });
}

DirectLookup::DirectLookup(const DatabaseSetup& setup) {
  setup(FDatabase);
  FTransaction.SetDefaultDatabase(&FDatabase);
  // Read-only, no-wait, read-committed with record versions: the lookup reads the latest committed
  // rows without waiting on writers.
  FTransaction.TRParams().SetText("read\nnowait\nrec_version\nread_committed\n");
  FDatabase.SetDefaultTransaction(&FTransaction);
  FDatabase.Open();
  FQuery.SetDatabase(&FDatabase);
  // The SQL is set once here, and every Lookup reuses this query.
  FQuery.SQL().SetText(kProcedureSql);
}

std::size_t DirectLookup::Lookup(const std::string& card) {
  std::size_t bytes = 0;
  FQuery.ParamByName("CARDDATA").SetAsString(card);
  FQuery.ExecQuery();
  while (!FQuery.Eof()) {
    // Sums the PHOTO size of every row, so a card with no rows gives 0.
    bytes += FQuery.FieldByName("PHOTO").AsBytes().size();
    FQuery.Next();
  }
  // Closing after the fetch lets the next Lookup execute the same query again.
  FQuery.Close();
  return bytes;
}

Kiosk::Kiosk(const std::string& host, int port, const std::string& format, const std::string& user,
             const std::string& password) {
  FTransport.Host = host;
  FTransport.Port = port;
  FTransport.StreamFormat = format;
  FTransport.VerifyTransfer = true;
  FClient.SetTransport(&FTransport);
  FClient.Username = user;
  FClient.Password = password;
}

Kiosk::Kiosk(int port, const std::string& format)
    : Kiosk("127.0.0.1", port, format, dmKVServer_defaults::AuthUserName,
            dmKVServer_defaults::AuthPassword) {}

std::string Kiosk::Lookup(const std::string& card) {
  return FClient
      .Request(core_test::QueryService, core_test::ServiceVersion, "GET_VIPCUSTOMERBYCARDDATA",
               TVariantArray{Variant(card)})
      .AsString();
}

std::size_t Kiosk::CheckedLookup(const std::string& card) {
  const std::string answer = Lookup(card);
  // Any answer but "OK" throws with the server's text, so a failed lookup is never counted as
  // bytes.
  if (answer != "OK")
    throw Exception("the server answered: " + answer);
  // The size of the result stream this request left behind.
  return FClient.ResultStream().Bytes().size();
}

ServingCore::ServingCore(const std::string& databaseName, const std::string& extraSettings) {
  // The settings go to disk before the module exists; creation, InitServer and SetActive then run
  // in that order.
  core_test::WriteSettingsFile(core_test::ServingSettings(databaseName, extraSettings));
  FModule = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
  FModule->InitServer();
  FModule->SetActive(true);
}

ServingCore::ServingCore(const std::string& databaseName, const std::string& user,
                         const std::string& password, const std::string& extraDatabaseParams)
    : ServingCore(databaseName, "[ConnectionParams]\nuser_name=" + user + "\npassword=" + password +
                                    "\nsql_role_name=NONE\nlc_ctype=WIN1251\n" +
                                    extraDatabaseParams) {}

ServingCore::~ServingCore() {
  FModule->SetActive(false);
}

int ServingCore::Port(const std::string& format) const {
  // Only "ZIPPED" picks the load-balancing port; any other string gets the main port.
  return format == "ZIPPED" ? core_test::LoadBalancingPort(*FModule)
                            : core_test::MainPort(*FModule);
}

}  // namespace bench
