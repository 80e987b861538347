// A query on a pooled Firebird session whose whole result set is fetched into memory when it
// opens. While open it holds one connection of its session's pool; closing gives it back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "DB.h"
#include "Variants.h"
#include "kbmMWFIBConnectionPool.h"
#include "kbmMWQueryService.h"
#include "kbmMemTable.h"

enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TkbmMWParam {
 public:
  explicit TkbmMWParam(std::string name) : FName(std::move(name)) {}
  const std::string& Name() const { return FName; }
  TFieldType DataType = TFieldType::ftUnknown;
  TParamType ParamType = ptUnknown;

  const Variant& Value() const { return FValue; }
  void SetValue(Variant value) { FValue = std::move(value); }
  std::string AsString() const { return FValue.AsString(); }
  void SetAsString(std::string value) { FValue = Variant(std::move(value)); }
  bool IsNull() const { return FValue.IsNull() || FValue.IsEmpty(); }
  void Clear() { FValue = Variant::Null(); }

 private:
  std::string FName;
  Variant FValue;
};

// The parameters of a statement, in the order their names first appear in it.
class TkbmMWParams {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TkbmMWParam& operator[](int index);
  TkbmMWParam& Items(int index) { return (*this)[index]; }
  // Letter case ignored; an unknown name raises EDatabaseError.
  TkbmMWParam& ParamByName(std::string_view name);
  TkbmMWParam* FindParam(std::string_view name);
  // Adds a parameter (or returns the one of that name) with its declared types.
  TkbmMWParam& CreateParam(TFieldType dataType, const std::string& name, TParamType paramType);
  void Clear() { FItems.clear(); }
  // Makes the list that of the names, keeping the values and types of names already there.
  void SyncNames(const std::vector<std::string>& names);

 private:
  std::vector<TkbmMWParam> FItems;
};

class TkbmMWFIBQuery : public TkbmMemTable, public IkbmMWServiceQuery {
 public:
  explicit TkbmMWFIBQuery(TComponent* AOwner);
  ~TkbmMWFIBQuery() override;

  TStringList& SQL() { return FSQL; }
  // The parameters of the SQL text (created from its ":NAME" places).
  TkbmMWParams& Params();
  TkbmMWParam& ParamByName(std::string_view name) { return Params().ParamByName(name); }

  std::string SessionName;
  std::string KeyFieldNames;
  bool StatementPassthrough = false;
  // Settings kept as they are given; they change nothing in how the query runs here.
  TParamType CacheParams = ptUnknown;
  bool DesignActivation = false;
  int AttachMaxCount = 1;
  bool AttachedAutoRefresh = true;
  bool EnableVersioning = false;
  bool PersistentBackup = false;
  int LanguageID = 0;
  int SortID = 0;
  int SubLanguageID = 1;
  int LocaleID = 1024;

  // IkbmMWServiceQuery: what a query service's own operations do with the query.
  void BindParamValues(const TVariantArray& values) override;
  void OpenQuery() override { Open(); }
  void CloseQuery() override { Close(); }
  int ExecuteQuery() override;
  int QueryRecordCount() override { return RecordCount(); }
  void WriteResult(TMemoryStream& stream, TkbmCustomStreamFormat* format, bool withRows) override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;

 private:
  // The connection pool of the session named by SessionName.
  TkbmMWFIBConnectionPool& SessionPool() const;
  // Runs the work on a pooled connection and returns the lease; after a failure the connection
  // goes back as the failure requires, and the error leaves.
  TkbmMWFIBConnectionLease RunOnConnection(
      const std::function<void(TkbmMWFIBConnectionLease&)>& work);
  TkbmTableContent Fetch(TkbmMWFIBConnectionLease& lease);

  TStringList FSQL;
  TkbmMWParams FParams;
  std::string FParsedText;          // the SQL text FParams were taken from
  TkbmMWFIBConnectionLease FLease;  // held while the query is open
};

// The parameter names of a statement (":NAME" outside quotes and comments), first use first.
std::vector<std::string> kbmMWParamNames(std::string_view sql);
