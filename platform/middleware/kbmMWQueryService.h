// The query service base: a service whose own operations run the service's named query
// components on behalf of clients.
//
// Only the service's own query components run, with the client's values bound as parameters:
// a statement, table name, schema name or key field list sent by a client is never put into
// SQL; such a request is refused with an error, whatever the AllowClient* settings say.
#pragma once

#include <functional>
#include <string>

#include "kbmMWCustomService.h"

class TkbmCustomStreamFormat;

// A query component that a query service may run for a client: a component owned by the
// service that also derives from this interface. Its statement is fixed by the service.
class IkbmMWServiceQuery {
 public:
  virtual ~IkbmMWServiceQuery() = default;
  // Values for the query's parameters, in the order of the parameters.
  virtual void BindParamValues(const TVariantArray& values) = 0;
  virtual void OpenQuery() = 0;
  virtual void CloseQuery() = 0;
  // Runs a statement that returns no rows; the number of rows it changed.
  virtual int ExecuteQuery() = 0;
  virtual int QueryRecordCount() = 0;
  // Writes the open query's field definitions, and with withRows its rows, through format.
  virtual void WriteResult(TMemoryStream& stream, TkbmCustomStreamFormat* format,
                           bool withRows) = 0;
};

using TkbmMWOnAuthenticateQuery =
    std::function<void(TObject* Sender, TComponent* Query, const TkbmMWClientIdentity& ClientIdent,
                       TkbmMWAccessPermissions& Permissions)>;
using TkbmMWOnAuthenticateMetaData =
    std::function<void(TObject* Sender, const TkbmMWClientIdentity& ClientIdent,
                       TkbmMWAccessPermissions& Permissions)>;

class TkbmMWQueryService : public TkbmMWSimpleService {
 public:
  explicit TkbmMWQueryService(TComponent* AOwner = nullptr);

  static std::string GetPrefServiceName() { return "KBMMW_QUERY"; }
  static std::string GetDescriptionAbstract() { return "Query service"; }

  // The query service's own operations ("QUERY", "DEFINITIONS", "FIELDDEFS", "EXECUTE",
  // "RESOLVE", "FIELDDATA", "MOREDATA", "INVENTORY", "METADATA"; letter case ignored).
  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override;

  // Kept as settings; client statements, key fields, table and schema names are refused
  // whatever they say, and named queries are the only ones that run.
  bool AllowClientStatement = false;
  bool AllowClientKeyFields = false;
  bool AllowClientNamedQuery = true;
  bool AllowClientTableName = false;
  bool AllowClientSchemaName = false;

  TkbmCustomStreamFormat* TransportStreamFormat = nullptr;
  // Grants the rights on one query component for one client; unbound: no rights.
  TkbmMWOnAuthenticateQuery OnAuthenticateQuery;
  // Grants the right to read metadata; unbound: no rights.
  TkbmMWOnAuthenticateMetaData OnAuthenticateMetaData;

  // The query component of that name owned by the service ("@name" accepted), or nullptr.
  IkbmMWServiceQuery* FindServiceQuery(const std::string& name) const;

 private:
  IkbmMWServiceQuery& NamedQuery(const std::string& operation, const TVariantArray& args,
                                 TComponent*& component) const;
  void Authenticate(TComponent* query, const TkbmMWClientIdentity& ClientIdent,
                    TkbmMWAccessPermission needed);
  Variant RunQuery(IkbmMWServiceQuery& query, const TVariantArray& args, bool withRows);
  Variant Inventory() const;
};
