/*
 * Builds a binary stream format and two lookup queries, each selecting every row of a stored
 * procedure fed by one named parameter. PerformFunction picks a lookup by function name and hands
 * it the request's first argument. RunLookup binds that argument, opens the query, writes the
 * result set to the result stream through the same format, and closes the query again. No query
 * stays open between requests.
 */
#include "uKVQueryService.h"

#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWFIBQuery.h"

namespace {

// The request's first argument; a call without any fails the request instead of reading past
// the argument list.
const Variant& FirstArgument(const std::string& Func, const TVariantArray& Args) {
  // An empty argument list raises, so the request fails with this message instead of reaching a
  // lookup.
  if (Args.empty())
    throw Exception("Function '" + Func + "' needs an argument");
  return Args.front();
}

void SetLookupQuery(TkbmMWFIBQuery& query, const std::string& procedure,
                    const std::string& parameter) {
  // Clearing first leaves exactly two SQL lines; for "TARNWELL_GETLABELBYBARCODE" and "BARCODE"
  // they read "select *" and "from TARNWELL_GETLABELBYBARCODE(:BARCODE)".
  query.SQL().Clear();
  query.SQL().Add("select *");
  query.SQL().Add("from " + procedure + "(:" + parameter + ")");
  query.SessionName = "TARNWELL_SESSION";
  query.KeyFieldNames = "Id";
  query.StatementPassthrough = true;
  // This is the only parameter the query gets, so RunLookup can fill it as Params()[0]; its type
  // stays unknown until that call sets it as a string.
  query.Params().CreateParam(TFieldType::ftUnknown, parameter, ptUnknown);
  query.CacheParams = ptUnknown;
  query.DesignActivation = true;
  query.AttachMaxCount = 1;
  query.AttachedAutoRefresh = true;
  query.EnableVersioning = true;
  query.LanguageID = 0;
  query.SortID = 0;
  query.SubLanguageID = 1;
  query.LocaleID = 1024;
  query.PersistentBackup = false;
}

}  // namespace

TpmQueryService::TpmQueryService(TComponent* AOwner)
    : TkbmMWQueryService(AOwner),
      kbmMWBinaryStreamFormat1(new TkbmMWBinaryStreamFormat(this)),
      qRESTAURANTGETVIPCUSTOMERBYDATA(new TkbmMWFIBQuery(this)),
      qGetLabelPrice(new TkbmMWFIBQuery(this)) {
  SetName("pmQueryService");
  kbmMWBinaryStreamFormat1->SetName("kbmMWBinaryStreamFormat1");
  qRESTAURANTGETVIPCUSTOMERBYDATA->SetName("qRESTAURANTGETVIPCUSTOMERBYDATA");
  qGetLabelPrice->SetName("qGetLabelPrice");

  kbmMWBinaryStreamFormat1->SetVersion("3.10");
  kbmMWBinaryStreamFormat1->sfLargeFields.clear();
  kbmMWBinaryStreamFormat1->sfCalculated.clear();
  kbmMWBinaryStreamFormat1->sfLookup.clear();
  kbmMWBinaryStreamFormat1->LargeFieldSize = 0;
  kbmMWBinaryStreamFormat1->sfDisplayWidth.clear();

  SetLookupQuery(*qRESTAURANTGETVIPCUSTOMERBYDATA, "RESTAURANT_GETVIPCUSTOMERBYDATA", "CARDDATA");
  SetLookupQuery(*qGetLabelPrice, "TARNWELL_GETLABELBYBARCODE", "BARCODE");

  GatherStatistics = false;
  AllowClientStatement = true;
  AllowClientKeyFields = true;
  AllowClientNamedQuery = true;
  AllowClientTableName = true;
  AllowClientSchemaName = true;
  // The middleware's own query operations send their results through the same binary format that
  // RunLookup writes with.
  TransportStreamFormat = kbmMWBinaryStreamFormat1;
  OnAuthenticateQuery = [this](TObject* Sender, TComponent* Query,
                               const TkbmMWClientIdentity& ClientIdent,
                               TkbmMWAccessPermissions& Permissions) {
    kbmMWQueryServiceAuthenticateQuery(Sender, Query, ClientIdent, Permissions);
  };
}

Variant TpmQueryService::PerformFunction(const std::string& Func,
                                         const TkbmMWClientIdentity& ClientIdent,
                                         TVariantArray& Args) {
  if (Func == "OLOLO") {
    // The first argument is converted to an integer before the call; the answer is an empty
    // Variant.
    RunOlolo(FirstArgument(Func, Args).AsInteger());
    return Variant();
  }
  if (Func == "GET_VIPCUSTOMERBYCARDDATA")
    return QueryVipCustomerByCardData(FirstArgument(Func, Args).AsString());
  if (Func == "GET_LABELBYBARCODE")
    return QueryLabelByBarcode(FirstArgument(Func, Args).AsString());
  // Any other name, including a known one spelled in another letter case, goes to the middleware's
  // own functions.
  return TkbmMWQueryService::PerformFunction(Func, ClientIdent, Args);
}

void TpmQueryService::kbmMWQueryServiceAuthenticateQuery(
    TObject* /*Sender*/, TComponent* /*Query*/, const TkbmMWClientIdentity& /*ClientIdent*/,
    TkbmMWAccessPermissions& Permissions) {
  Permissions = {mwapExecute};
}

Variant TpmQueryService::QueryVipCustomerByCardData(const std::string& CardData) {
  return RunLookup(*qRESTAURANTGETVIPCUSTOMERBYDATA, CardData);
}

Variant TpmQueryService::QueryLabelByBarcode(const std::string& Barcode) {
  return RunLookup(*qGetLabelPrice, Barcode);
}

void TpmQueryService::RunOlolo(std::int32_t /*Value*/) {}

Variant TpmQueryService::RunLookup(TkbmMWFIBQuery& Query, const std::string& Text) {
  // A query still open is closed so that the new parameter value applies when it is opened again.
  if (Query.Active())
    Query.Close();
  Query.Params()[0].SetAsString(Text);
  try {
    Query.Open();
  } catch (const Exception& E) {
    // The database's refusal is the answer; the request itself succeeds.
    Query.Close();
    return Variant(E.Message());
  }
  try {
    // The result set is written only after a successful open, so a failed open leaves the result
    // stream untouched.
    Query.SaveToStreamViaFormat(*FResultStream, *kbmMWBinaryStreamFormat1);
  } catch (...) {
    // The failure leaves the function as the request's error answer; the query closes first.
    Query.Close();
    throw;
  }
  Query.Close();
  return Variant("OK");
}
