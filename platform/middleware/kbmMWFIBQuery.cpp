/*
 * Runs its SQL text through a named session's Firebird connection pool and holds the fetched rows
 * in memory. Params() rebuilds the parameter list from the text's ":name" markers whenever the
 * text changes, keeping the values of names still present. Opening and executing both go through
 * RunOnConnection. It takes a lease, reuses the connection's kept prepared statement for the text
 * and, on failure, gives the connection back without its kept state, retrying on another
 * connection when the error reports stale metadata. An open dataset keeps its lease until it is
 * closed or destroyed.
 */
#include "kbmMWFIBQuery.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>

#include "FIB.h"
#include "kbmMWGlobal.h"
#include "kbmMWPooledSession.h"
#include "pFIBQuery.h"

namespace {

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Rethrows the captured exception only to inspect its type: a Firebird error reports stale
// metadata itself, and any other exception counts as not stale.
bool IsStaleMetadata(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EFIBError& e) {
    return e.StaleMetadata();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Collects distinct names in order of first appearance, compared case-insensitively, skipping
// quoted strings, quoted identifiers and comments so that a colon inside them is no marker.
// Example: "select :A, ':b' from t where x = :a -- :c" yields only "A".
std::vector<std::string> kbmMWParamNames(std::string_view sql) {
  std::vector<std::string> names;
  std::size_t i = 0;
  const auto skipTo = [&](std::string_view end) {
    const std::size_t at = sql.find(end, i);
    i = at == std::string_view::npos ? sql.size() : at + end.size();
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      ++i;
      // The closing quote is the same character as the opening one; an unterminated quote or
      // comment runs to the end of the text.
      skipTo(std::string_view(&c, 1));
    } else if (sql.substr(i, 2) == "--") {
      skipTo("\n");
    } else if (sql.substr(i, 2) == "/*") {
      i += 2;
      skipTo("*/");
    } else if (c == ':' && i + 1 < sql.size() && IsNameStart(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end]))
        ++end;
      std::string name(sql.substr(i + 1, end - i - 1));
      bool known = false;
      for (const auto& n : names)
        known = known || SameText(n, name);
      if (!known)
        names.push_back(std::move(name));
      i = end;
    } else {
      ++i;
    }
  }
  return names;
}

TkbmMWParam& TkbmMWParams::operator[](int index) {
  if (index < 0 || index >= Count())
    throw EDatabaseError(Format("Parameter index %d out of range", index));
  return FItems[static_cast<std::size_t>(index)];
}

TkbmMWParam* TkbmMWParams::FindParam(std::string_view name) {
  for (auto& p : FItems)
    if (SameText(p.Name(), name))
      return &p;
  return nullptr;
}

TkbmMWParam& TkbmMWParams::ParamByName(std::string_view name) {
  if (auto* p = FindParam(name))
    return *p;
  throw EDatabaseError(Format("Parameter '%s' not found", std::string(name)));
}

TkbmMWParam& TkbmMWParams::CreateParam(TFieldType dataType, const std::string& name,
                                       TParamType paramType) {
  // An existing parameter of that name, in any case, is updated in place rather than added twice.
  TkbmMWParam* p = FindParam(name);
  if (p == nullptr) {
    FItems.emplace_back(name);
    p = &FItems.back();
  }
  p->DataType = dataType;
  p->ParamType = paramType;
  return *p;
}

// Rebuilds the list in the order of names, copying each existing parameter with its type and value
// and adding new ones empty; names no longer present are dropped.
void TkbmMWParams::SyncNames(const std::vector<std::string>& names) {
  std::vector<TkbmMWParam> items;
  for (const auto& name : names) {
    if (auto* existing = FindParam(name))
      items.push_back(*existing);
    else
      items.emplace_back(name);
  }
  FItems = std::move(items);
}

TkbmMWFIBQuery::TkbmMWFIBQuery(TComponent* AOwner) : TkbmMemTable(AOwner) {}

TkbmMWFIBQuery::~TkbmMWFIBQuery() {
  FLease.Release();
}

TkbmMWParams& TkbmMWFIBQuery::Params() {
  const std::string text = FSQL.Text();
  // Parsing only when the text changed keeps repeated calls cheap and keeps the values bound
  // since.
  if (text != FParsedText) {
    FParams.SyncNames(kbmMWParamNames(text));
    FParsedText = text;
  }
  return FParams;
}

void TkbmMWFIBQuery::BindParamValues(const TVariantArray& values) {
  TkbmMWParams& params = Params();
  // Fewer values than parameters is accepted: the remaining parameters keep their previous values.
  if (static_cast<int>(values.size()) > params.Count())
    throw EDatabaseError(Format("%d parameter values for %d parameters of %s", values.size(),
                                params.Count(), Name()));
  for (std::size_t i = 0; i < values.size(); ++i)
    params[static_cast<int>(i)].SetValue(values[i]);
}

TkbmMWFIBConnectionPool& TkbmMWFIBQuery::SessionPool() const {
  TkbmMWPooledSession* session = TkbmMWPooledSession::FindSession(SessionName);
  if (session == nullptr)
    throw EkbmMWException(Format("Session '%s' not found", SessionName));
  TkbmMWFIBConnectionPool* pool = session->ConnectionPool();
  if (pool == nullptr)
    throw EkbmMWException(Format("Session '%s' has no connection pool", SessionName));
  return *pool;
}

TkbmTableContent TkbmMWFIBQuery::Fetch(TkbmMWFIBConnectionLease& lease) {
  // The connection's kept statement for this text: prepared once, run again with new values.
  TpFIBQuery& query = lease.Statement(FSQL.Text());
  // The first Params() call syncs FParams with the current text before it is indexed.
  for (int i = 0; i < Params().Count(); ++i)
    query.ParamByName(FParams[i].Name()).SetValue(FParams[i].Value());
  query.ExecQuery();
  TkbmTableContent content;
  content.FieldDefs = query.FieldDefs();
  while (!query.Eof()) {
    content.Records.push_back(query.TakeRow());
    query.Next();
  }
  // Closing ends this run only; the prepared statement stays with the connection for the next
  // request.
  query.Close();
  return content;
}

TkbmMWFIBConnectionLease TkbmMWFIBQuery::RunOnConnection(
    const std::function<void(TkbmMWFIBConnectionLease&)>& work) {
  TkbmMWFIBConnectionPool& pool = SessionPool();
  // Every stale connection met is closed, so the attempts end on a new one; the bound holds
  // should the procedure be dropped again and again meanwhile.
  const int attempts = std::max(1, pool.MaxConnections) + 1;
  for (int attempt = 1;; ++attempt) {
    TkbmMWFIBConnectionLease lease = pool.AcquireConnection();
    try {
      work(lease);
      // InternalOpen keeps the returned lease in FLease; ExecuteQuery discards it at once, giving
      // the connection back.
      return lease;
    } catch (...) {
      // A connection that failed is not handed to the next request as it is.
      if (lease.Aborted()) {
        // A connection the pool broke for being overdue is closed, and the error names the
        // time-out instead of the broken-connection error.
        lease.Release(false);
        throw EkbmMWException(
            "The database did not answer in time; the connection to it was closed");
      }
      // A connection that knows a procedure only as it was before it was dropped can never run
      // it again: it is closed, and the work runs again on another, until one finds the
      // procedure as the database has it now (or the database's error saying it has none).
      const bool stale = IsStaleMetadata(std::current_exception());
      // A stale connection is closed so that the next attempt gets another one; after other
      // failures the connection is kept but its statements and transaction are dropped.
      lease.ReleaseAfterFailure(stale);
      if (!stale || attempt == attempts)
        throw;
    }
  }
}

void TkbmMWFIBQuery::InternalOpen() {
  FLease =
      RunOnConnection([this](TkbmMWFIBConnectionLease& lease) { AssignContent(Fetch(lease)); });
}

void TkbmMWFIBQuery::InternalClose() {
  FLease.Release();
}

int TkbmMWFIBQuery::ExecuteQuery() {
  std::int64_t affected = 0;
  RunOnConnection([&](TkbmMWFIBConnectionLease& lease) {
    TpFIBQuery& query = lease.Statement(FSQL.Text());
    for (int i = 0; i < Params().Count(); ++i)
      query.ParamByName(FParams[i].Name()).SetValue(FParams[i].Value());
    query.ExecQuery();
    affected = query.RowsAffected();
    query.Close();
  });
  return static_cast<int>(affected);
}

void TkbmMWFIBQuery::WriteResult(TMemoryStream& stream, TkbmCustomStreamFormat* format,
                                 bool withRows) {
  if (format == nullptr)
    throw EkbmMWException(Format("No stream format to write %s", Name()));
  // Without rows, an empty table with the same field definitions is written, so the reader gets
  // the structure alone.
  if (withRows) {
    SaveToStreamViaFormat(stream, *format);
    return;
  }
  TkbmMemTable definitions(nullptr);
  definitions.SetFieldDefs(FieldDefs());
  definitions.Open();
  definitions.SaveToStreamViaFormat(stream, *format);
}
