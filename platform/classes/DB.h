// Datasets: field types and definitions, fields, the dataset base class and the data source that
// data-aware controls bind to. Shared by the in-memory table, the database layer and the controls.
//
// A dataset and everything attached to it (fields, data sources, data links) belong to one
// thread: the one that owns the dataset. Nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "Variants.h"

enum class TFieldType {
  ftUnknown,
  ftString,    // text (UTF-8), Size is the declared length in characters
  ftSmallint,  // 16-bit integer
  ftInteger,   // 32-bit integer
  ftLargeint,  // 64-bit integer
  ftBoolean,
  ftFloat,  // double; NUMERIC/DECIMAL arrive here too
  ftDate,
  ftTime,
  ftDateTime,
  ftMemo,  // long text
  ftBlob,  // bytes
};

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
  bool Required = false;
  friend bool operator==(const TFieldDef&, const TFieldDef&) = default;
};

using TFieldDefs = std::vector<TFieldDef>;

// The class library's name of a field type ("ftString"), as error messages spell it.
std::string FieldTypeName(TFieldType type);

// Errors of datasets and fields.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// What changed in a dataset, as data sources pass it on to their links.
enum class TDataEvent {
  deFieldChange,    // a field value of the current record changed (edit buffer)
  deRecordChange,   // the current record's values changed (posted or cancelled)
  deDataSetChange,  // records came or went (loaded, emptied, appended, deleted)
  deDataSetScroll,  // the current record moved
  deUpdateState,    // the state changed (opened, closed, editing started or ended)
};

class TDataSet;
class TDataSource;

// One column of an open dataset. Reads and writes the value of the dataset's current record.
// Fields are created when the dataset opens and freed when it closes: a pointer to a field is
// valid only while its dataset stays open.
class TField : public TObject {
 public:
  TField(TDataSet& dataSet, TFieldDef def, int index);

  const std::string& FieldName() const { return FDef.Name; }
  const std::string& Name() const { return FDef.Name; }
  TFieldType DataType() const { return FDef.DataType; }
  int Size() const { return FDef.Size; }
  bool Required() const { return FDef.Required; }
  int Index() const { return FIndex; }
  TDataSet& DataSet() const { return FDataSet; }

  // The value in the current record; Null when the field has no value or the dataset has no
  // current record.
  Variant Value() const;
  bool IsNull() const { return Value().IsNull(); }
  // Stores a value in the record being edited or inserted; it is converted to the field's type
  // (Null and unassigned store no value). Raises EDatabaseError when the dataset is not in
  // edit or insert state, or EVariantTypeCastError when the value does not convert.
  void SetValue(const Variant& value);
  void Clear() { SetValue(Variant::Null()); }

  // Conversions of the value; a field without a value gives "", 0, 0.0, false or day 0.
  std::string AsString() const;
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  TBytes AsBytes() const;

  void SetAsString(const std::string& value) { SetValue(Variant(value)); }
  void SetAsInteger(std::int32_t value) { SetValue(Variant(value)); }
  void SetAsInt64(std::int64_t value) { SetValue(Variant(value)); }
  void SetAsFloat(double value) { SetValue(Variant(value)); }
  void SetAsBoolean(bool value) { SetValue(Variant(value)); }
  void SetAsDateTime(TDateTime value) { SetValue(Variant(value)); }
  void SetAsBytes(TBytes value) { SetValue(Variant(std::move(value))); }

 private:
  TDataSet& FDataSet;
  TFieldDef FDef;
  int FIndex;
};

// Converts a value to what a field of that type stores: Null for Null and unassigned, otherwise
// a variant of the type's kind. Raises EVariantTypeCastError when the value does not convert.
Variant ConvertToFieldType(const Variant& value, TFieldType type);
// The same taking the value over: one already of the type's kind (a photo's bytes, say) is
// moved, not copied.
Variant ConvertToFieldType(Variant&& value, TFieldType type);

// A dataset: rows of values under field definitions, a current record, and notification of the
// data sources bound to it. Descendants provide the record storage.
//
// Records are numbered from 1 (RecNo); an empty dataset has RecNo 0 and is at Bof and Eof.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* AOwner);
  ~TDataSet() override;

  bool Active() const { return FState != TDataSetState::dsInactive; }
  // Opening builds the fields from the field definitions and moves to the first record;
  // closing cancels an edit and frees the fields. Setting the state it already has does nothing.
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }

  const TFieldDefs& FieldDefs() const { return FFieldDefs; }
  // Replaces the field definitions; only while closed (raises EDatabaseError otherwise, or when
  // a name is empty or given twice, letter case ignored).
  void SetFieldDefs(TFieldDefs defs);
  // Raises EDatabaseError when a name is empty or given twice (letter case ignored).
  static void CheckFieldDefs(const TFieldDefs& defs);

  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int index) const;
  // By name, letter case ignored. FieldByName raises EDatabaseError "Field 'X' not found";
  // FindField returns nullptr. Both find nothing while the dataset is closed.
  TField& FieldByName(std::string_view name) const;
  TField* FindField(std::string_view name) const;

  int RecordCount() const;
  bool IsEmpty() const { return RecordCount() == 0; }
  int RecNo() const;
  void SetRecNo(int value);
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves by distance records (negative: backwards); returns how far it moved.
  int MoveBy(int distance);
  bool Bof() const { return FBof; }
  bool Eof() const { return FEof; }

  // Row building and editing. Append starts a new record after the last one, Edit edits the
  // current record; Post stores it, Cancel drops the changes. Delete removes the current record.
  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  // Appends and posts one record; values map to the fields in order, missing ones stay Null.
  void AppendRecord(const std::vector<Variant>& values);

  // While disabled (nested), data sources hear nothing; enabling again tells them that
  // everything may have changed.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }

  // The current record's value of a field: what TField reads. Null without a current record.
  Variant FieldValue(int fieldIndex) const;
  // The same without a copy (a photo, say); valid until the dataset moves, changes or closes.
  const Variant& FieldValueRef(int fieldIndex) const;
  void SetFieldValue(int fieldIndex, const Variant& value);

 protected:
  // Record storage of a descendant. Record indexes count from 0. The base class checks indexes
  // before it calls these.
  virtual int InternalRecordCount() const = 0;
  virtual const Variant& InternalGetValue(int recordIndex, int fieldIndex) const = 0;
  // Inserts a record at index (equal to the count: append) with one value per field definition.
  virtual void InternalInsertRecord(int recordIndex, std::vector<Variant> values) = 0;
  virtual void InternalSetRecord(int recordIndex, std::vector<Variant> values) = 0;
  virtual void InternalDeleteRecord(int recordIndex) = 0;
  // Called before the fields are built on opening and after they are freed on closing.
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  // Called after SetFieldDefs replaced the definitions (the dataset is closed).
  virtual void InternalFieldDefsChanged() {}

  // Tells the data sources what changed (unless controls are disabled).
  void DataEvent(TDataEvent event, TField* field = nullptr);
  // For descendants whose records changed underneath: moves to the first record (when open)
  // and tells the data sources.
  void RecordsReplaced();

  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();

 private:
  friend class TDataSource;
  void AttachDataSource(TDataSource* source);
  void DetachDataSource(TDataSource* source);
  void MoveTo(int recordIndex);  // -1 for none
  void SetState(TDataSetState state);
  void BuildFields();

  TDataSetState FState = TDataSetState::dsInactive;
  TFieldDefs FFieldDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  int FCurrent = -1;  // index of the current record, -1 when there is none
  bool FBof = true;
  bool FEof = true;
  std::vector<Variant> FEditBuffer;  // the record being edited or inserted
  int FDisableCount = 0;
  bool FActiveWhenDisabled = false;
  std::vector<TDataSource*> FDataSources;
};

class TDataLink;

// Connects data-aware controls to a dataset. Controls register a TDataLink (usually a
// TFieldDataLink); a form may also bind the events below.
class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* AOwner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* value);
  TDataSetState State() const;

  // The dataset opened or closed, or began or ended editing.
  TNotifyEvent OnStateChange;
  // The dataset opened, moved, or its data changed; Field is the changed field for a single
  // field change, nullptr otherwise.
  std::function<void(TObject* Sender, TField* Field)> OnDataChange;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, TField* field, TDataSetState oldState);
  void DataSetDestroyed();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* FDataSet = nullptr;
  std::vector<TDataLink*> FDataLinks;
};

// The link through which a control follows a data source. Descendants override the hooks.
class TDataLink : public TObject {
 public:
  TDataLink() = default;
  ~TDataLink() override;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }
  // True when the linked dataset is open.
  bool Active() const;

 protected:
  friend class TDataSource;
  // The dataset opened or closed (also when the link or the source is rebound).
  virtual void ActiveChanged() {}
  // Records came or went, or the whole dataset may have changed.
  virtual void DataSetChanged() {}
  // The current record moved.
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  // A value of the current record changed (field given) or the record was posted or cancelled.
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void EditingChanged() {}

 private:
  TDataSource* FDataSource = nullptr;
};

// A link to one field by name, as a data-aware control of one field uses it. The field is looked
// up again whenever the dataset opens or changes, so it never outlives the dataset's fields.
class TFieldDataLink : public TDataLink {
 public:
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(std::string name);
  // The linked field, nullptr while the dataset is closed or has no field of that name.
  TField* Field() const { return FField; }

  // The value to show changed: the dataset opened, closed, moved, or the field's value changed.
  TNotifyEvent OnDataChange;
  // The dataset opened or closed.
  TNotifyEvent OnActiveChange;

 protected:
  void ActiveChanged() override;
  void DataSetChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void UpdateField();
  std::string FFieldName;
  TField* FField = nullptr;
};
