// The query service that clients call by name: the guest lookup by card, the label lookup by
// barcode and "OLOLO"; every other function goes to the middleware query service's own
// operations. The middleware server creates, pools and frees its instances; each instance serves
// one request at a time and keeps nothing from one request to the next.
#pragma once

#include <cstdint>
#include <string>

#include "Variants.h"
#include "kbmMWQueryService.h"

class TkbmMWBinaryStreamFormat;
class TkbmMWFIBQuery;

class TpmQueryService : public TkbmMWQueryService {
 public:
  explicit TpmQueryService(TComponent* AOwner = nullptr);

  // Function names are compared exactly, letter case included, in this order: "OLOLO",
  // "GET_VIPCUSTOMERBYCARDDATA", "GET_LABELBYBARCODE". Only the first argument is read.
  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override;
  static std::string GetDescriptionAbstract() { return "Data Service"; }
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed}; }

  // Components, in declaration order; the instance owns them.
  TkbmMWBinaryStreamFormat* kbmMWBinaryStreamFormat1;
  TkbmMWFIBQuery* qRESTAURANTGETVIPCUSTOMERBYDATA;
  TkbmMWFIBQuery* qGetLabelPrice;

  // The middleware's own operations may run a query with execute rights, never more.
  void kbmMWQueryServiceAuthenticateQuery(TObject* Sender, TComponent* Query,
                                          const TkbmMWClientIdentity& ClientIdent,
                                          TkbmMWAccessPermissions& Permissions);

 private:
  Variant QueryVipCustomerByCardData(const std::string& CardData);
  Variant QueryLabelByBarcode(const std::string& Barcode);
  void RunOlolo(std::int32_t Value);
  // Runs one lookup on its query: the answer is "OK" with the result set in the result stream,
  // or the message of the failure that kept the query from opening.
  Variant RunLookup(TkbmMWFIBQuery& Query, const std::string& Text);
};
