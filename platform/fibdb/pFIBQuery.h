// A statement and its cursor: SQL with named parameters (":CARDDATA"), run on a database in a
// transaction, rows read one at a time as variants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "DB.h"
#include "FIB.h"
#include "Variants.h"

class TpFIBDatabase;
class TpFIBTransaction;

// One named parameter of a statement; every place the name appears in the SQL takes its value.
class TFIBParam {
 public:
  explicit TFIBParam(std::string name) : FName(std::move(name)) {}

  const std::string& Name() const { return FName; }
  const Variant& Value() const { return FValue; }
  // Null and unassigned values go to the database as NULL; text goes in the connection's
  // character set; bytes go to a BLOB parameter as its content.
  void SetValue(Variant value) { FValue = std::move(value); }
  std::string AsString() const { return FValue.AsString(); }
  void SetAsString(std::string value) { FValue = Variant(std::move(value)); }
  bool IsNull() const { return FValue.IsNull() || FValue.IsEmpty(); }
  void SetNull() { FValue = Variant::Null(); }

 private:
  std::string FName;
  Variant FValue;
};

// Field values come as Variant: integers (SMALLINT, INTEGER as 32-bit, BIGINT as 64-bit), FLOAT,
// DOUBLE and scaled NUMERIC/DECIMAL as double, dates and times as TDateTime (a dialect 1 DATE is
// a date-time), BOOLEAN as bool, CHAR/VARCHAR and BLOB sub_type 1 as UTF-8 text, other BLOBs as
// TBytes, NULL as Null.
//
// Without an explicit Transaction the database's DefaultTransaction is used. A transaction that
// is not active is started for the statement and ended when the last statement that started or
// joined it this way is closed (commit; rollback after a failure).
class TpFIBQuery : public TComponent {
 public:
  explicit TpFIBQuery(TComponent* AOwner);
  ~TpFIBQuery() override;

  TpFIBDatabase* Database() const { return FDatabase; }
  void SetDatabase(TpFIBDatabase* value);
  TpFIBTransaction* Transaction() const { return FTransaction; }
  void SetTransaction(TpFIBTransaction* value);
  // The statement text; a change takes effect at the next Prepare or ExecQuery (an open query is
  // not affected until it is closed).
  TStringList& SQL() { return FSQL; }
  const TStringList& SQL() const { return FSQL; }

  // Parameters in the order their names first appear in the SQL.
  int ParamCount();
  TFIBParam& Params(int index);
  // Letter case ignored; an unknown name raises EFIBClientError.
  TFIBParam& ParamByName(std::string_view name);
  TFIBParam* FindParam(std::string_view name);

  // Prepares the statement on the server (field definitions become available).
  void Prepare();
  bool Prepared() const;
  void Unprepare();

  // Runs the statement. A statement that returns rows is left open on its first row (Eof when
  // there is none); an EXECUTE PROCEDURE with output parameters gives one row.
  void ExecQuery();
  void Open() { ExecQuery(); }
  bool IsOpen() const { return FOpen; }
  // Closes the cursor; ends an implicitly started transaction (see above).
  void Close();

  const TFieldDefs& FieldDefs() const { return FFieldDefs; }
  int FieldCount() const { return static_cast<int>(FFieldDefs.size()); }
  // -1 when no field has that name (letter case ignored).
  int FieldIndex(std::string_view name) const;
  // The current row's value; raises EFIBClientError when no row is current or the field is
  // unknown.
  const Variant& Fields(int index) const;
  const Variant& FieldByName(std::string_view name) const;
  // Hands the current row's values over without copying them (a photo, say); the row is no
  // longer current until Next. Raises EFIBClientError when no row is current.
  std::vector<Variant> TakeRow();
  bool Eof() const { return FEof; }
  // Fetches the next row; at the end Eof becomes True.
  void Next();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t RowsAffected() const { return FRowsAffected; }

  void Notification(TComponent* AComponent, bool removing) override;

  // Layer internals: the database drops the handles when its connection goes away.
  void DropHandles(bool graceful);

 private:
  struct Statement;
  TpFIBDatabase& RequireDatabase() const;
  TpFIBTransaction& RequireTransaction() const;
  void SyncParams();
  void PrepareLocked(TpFIBTransaction& transaction);
  void FetchRow();
  void FreeStatement(bool graceful);
  void CloseLocked(bool success);

  TpFIBDatabase* FDatabase = nullptr;
  TpFIBTransaction* FTransaction = nullptr;
  TStringList FSQL;
  std::string FParsedText;  // the SQL text FParams and FParamOrder were taken from
  std::vector<TFIBParam> FParams;
  std::vector<int> FParamOrder;  // for each "?" of the statement sent, its parameter index

  // Guarded by the database's lock.
  std::unique_ptr<Statement> FStatement;
  TpFIBTransaction* FUsedTransaction = nullptr;  // joined implicitly by the open cursor
  TFieldDefs FFieldDefs;
  std::vector<Variant> FRow;
  bool FOpen = false;
  bool FEof = true;
  std::int64_t FRowsAffected = 0;
};
