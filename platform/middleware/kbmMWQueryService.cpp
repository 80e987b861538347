/*
 * Runs a client's operation on one of the service's own query components. PerformFunction
 * upper-cases the operation name, and NamedQuery turns the first argument into a query component
 * owned by the service or refuses the call. Authenticate then asks OnAuthenticateQuery for the
 * permission the operation needs, and RunQuery or the EXECUTE branch binds the second argument as
 * parameter values. RESOLVE, FIELDDATA and MOREDATA still look the query up and authenticate, so
 * an unknown name or a missing right is what the client hears first.
 */
#include "kbmMWQueryService.h"

namespace {

// Parameter values sent with a named query: the second argument, an array (or one value).
TVariantArray ParamValues(const TVariantArray& args) {
  // No second argument, or an empty one, binds no values. A single non-array value becomes the
  // only parameter: args {"@Orders", 42} bind {42}.
  if (args.size() < 2 || args[1].IsEmpty())
    return {};
  if (args[1].VarType() == TVarType::varArray)
    return args[1].AsArray();
  return {args[1]};
}

// Closes the query when RunQuery leaves, also when WriteResult or QueryRecordCount throws. It is
// built only after OpenQuery returned.
struct CloseOnExit {
  IkbmMWServiceQuery& Query;
  ~CloseOnExit() { Query.CloseQuery(); }
};

}  // namespace

TkbmMWQueryService::TkbmMWQueryService(TComponent* AOwner) : TkbmMWSimpleService(AOwner) {}

IkbmMWServiceQuery* TkbmMWQueryService::FindServiceQuery(const std::string& name) const {
  // A leading '@' is stripped, so "@Orders" and "Orders" find the same component. "@" alone leaves
  // nothing and finds none.
  const std::string_view bare =
      !name.empty() && name.front() == '@' ? std::string_view(name).substr(1) : name;
  if (bare.empty())
    return nullptr;
  // Only owned components that also implement IkbmMWServiceQuery qualify; any other component of
  // that name gives nullptr.
  return dynamic_cast<IkbmMWServiceQuery*>(FindComponent(bare));
}

IkbmMWServiceQuery& TkbmMWQueryService::NamedQuery(const std::string& operation,
                                                   const TVariantArray& args,
                                                   TComponent*& component) const {
  // A missing or non-string first argument becomes the empty name, which FindServiceQuery rejects,
  // so the client gets the refusal message.
  const std::string name =
      args.empty() || args[0].VarType() != TVarType::varString ? "" : args[0].AsString();
  IkbmMWServiceQuery* query = FindServiceQuery(name);
  if (query == nullptr)
    throw EkbmMWException(Format(
        "%s refused: name one of the service's queries; statements, table names, schema names "
        "and key fields from clients are not accepted",
        operation));
  // Handed back so that Authenticate can pass the component itself to OnAuthenticateQuery.
  component = dynamic_cast<TComponent*>(query);
  return *query;
}

void TkbmMWQueryService::Authenticate(TComponent* query, const TkbmMWClientIdentity& ClientIdent,
                                      TkbmMWAccessPermission needed) {
  // Starts empty: with OnAuthenticateQuery unbound, every call needing a permission is refused.
  TkbmMWAccessPermissions granted;
  if (OnAuthenticateQuery)
    OnAuthenticateQuery(this, query, ClientIdent, granted);
  if (!granted.contains(needed))
    throw EkbmMWException(kbmMWNotAuthenticated);
}

Variant TkbmMWQueryService::RunQuery(IkbmMWServiceQuery& query, const TVariantArray& args,
                                     bool withRows) {
  // Closed first, so a query left open by an earlier call reopens with the new parameter values.
  query.CloseQuery();
  query.BindParamValues(ParamValues(args));
  query.OpenQuery();
  CloseOnExit closer{query};
  if (FResultStream != nullptr)
    query.WriteResult(*FResultStream, TransportStreamFormat, withRows);
  // The count is read before closer's destructor closes the query.
  return Variant(query.QueryRecordCount());
}

Variant TkbmMWQueryService::Inventory() const {
  TVariantArray names;
  for (int i = 0; i < ComponentCount(); ++i)
    if (dynamic_cast<IkbmMWServiceQuery*>(Components(i)) != nullptr)
      names.emplace_back(Components(i)->Name());
  return Variant(std::move(names));
}

Variant TkbmMWQueryService::PerformFunction(const std::string& Func,
                                            const TkbmMWClientIdentity& ClientIdent,
                                            TVariantArray& Args) {
  // Operation names match in any letter case.
  const std::string op = UpperCase(Func);
  TComponent* component = nullptr;
  if (op == "QUERY") {
    auto& query = NamedQuery(op, Args, component);
    Authenticate(component, ClientIdent, mwapExecute);
    return RunQuery(query, Args, true);
  }
  if (op == "DEFINITIONS" || op == "FIELDDEFS") {
    auto& query = NamedQuery(op, Args, component);
    Authenticate(component, ClientIdent, mwapExecute);
    // Opens the query as well, but sends only the field definitions (withRows false).
    return RunQuery(query, Args, false);
  }
  if (op == "EXECUTE") {
    auto& query = NamedQuery(op, Args, component);
    Authenticate(component, ClientIdent, mwapExecute);
    // EXECUTE binds and executes without opening; the answer is the number of changed rows.
    query.CloseQuery();
    query.BindParamValues(ParamValues(Args));
    return Variant(query.ExecuteQuery());
  }
  if (op == "RESOLVE") {
    // The query found is unused: the lookup and the check only decide which error the client gets.
    NamedQuery(op, Args, component);
    Authenticate(component, ClientIdent, mwapExecute);
    // Writing a client's changes back would build SQL from table and key field names that
    // the client sends.
    throw EkbmMWException(
        "RESOLVE refused: changes from clients are not written back by this service");
  }
  if (op == "FIELDDATA") {
    NamedQuery(op, Args, component);
    // FIELDDATA and MOREDATA need only mwapRead, the other query operations mwapExecute.
    Authenticate(component, ClientIdent, mwapRead);
    throw EkbmMWException(
        "FIELDDATA refused: every field travels with its result set, none is fetched later");
  }
  if (op == "MOREDATA") {
    NamedQuery(op, Args, component);
    Authenticate(component, ClientIdent, mwapRead);
    // Result sets are sent whole: there is never more to fetch.
    return Variant(std::int32_t{0});
  }
  // INVENTORY checks no permission; it returns the names of the query components.
  if (op == "INVENTORY")
    return Inventory();
  if (op == "METADATA") {
    // Even a client granted mwapRead ends in the refusal below.
    TkbmMWAccessPermissions granted;
    if (OnAuthenticateMetaData)
      OnAuthenticateMetaData(this, ClientIdent, granted);
    if (!granted.contains(mwapRead))
      throw EkbmMWException(kbmMWNotAuthenticated);
    throw EkbmMWException("METADATA refused: table and schema names from clients are not accepted");
  }
  kbmMWRaiseFunctionNotAvailable(Func);
}
