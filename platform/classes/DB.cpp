/*
 * Implements dataset fields and the notification chain from datasets through data sources to data
 * links. A TDataSet keeps a cursor over records held by its storage hooks (the Internal* methods),
 * a per-field edit buffer while editing or inserting, and a list of attached data sources. It
 * sends each state change and data event to those sources, which call their links' ActiveChanged,
 * EditingChanged, DataSetChanged, DataSetScrolled or RecordChanged. TField objects read and write
 * through the dataset by index, converting values with ConvertToFieldType to the declared type. An
 * edit runs as Edit or Append, then field writes, then Post or Cancel; navigation posts any
 * pending edit first.
 */
#include "DB.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

// Returns the enumerator's own spelling; a value outside the listed enumerators falls through to
// "ftUnknown".
std::string FieldTypeName(TFieldType type) {
  switch (type) {
    case TFieldType::ftUnknown:
      return "ftUnknown";
    case TFieldType::ftString:
      return "ftString";
    case TFieldType::ftSmallint:
      return "ftSmallint";
    case TFieldType::ftInteger:
      return "ftInteger";
    case TFieldType::ftLargeint:
      return "ftLargeint";
    case TFieldType::ftBoolean:
      return "ftBoolean";
    case TFieldType::ftFloat:
      return "ftFloat";
    case TFieldType::ftDate:
      return "ftDate";
    case TFieldType::ftTime:
      return "ftTime";
    case TFieldType::ftDateTime:
      return "ftDateTime";
    case TFieldType::ftMemo:
      return "ftMemo";
    case TFieldType::ftBlob:
      return "ftBlob";
  }
  return "ftUnknown";
}

Variant ConvertToFieldType(const Variant& value, TFieldType type) {
  // Null and empty both become Null, whatever the target type.
  if (value.IsNull() || value.IsEmpty())
    return Variant::Null();
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      // Byte arrays become text one char per byte, with no encoding step.
      if (value.VarType() == TVarType::varBytes) {
        const TBytes bytes = value.AsBytes();
        return Variant(std::string(bytes.begin(), bytes.end()));
      }
      return Variant(value.AsString());
    case TFieldType::ftSmallint:
    // Smallint converts to a 32-bit integer here; its 16-bit range is enforced only by
    // TField::SetValue.
    case TFieldType::ftInteger:
      return Variant(value.AsInteger());
    case TFieldType::ftLargeint:
      return Variant(value.AsInt64());
    case TFieldType::ftBoolean:
      return Variant(value.AsBoolean());
    case TFieldType::ftFloat:
      return Variant(value.AsDouble());
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    // All three date and time types hold a full TDateTime.
    case TFieldType::ftDateTime:
      return Variant(value.AsDateTime());
    case TFieldType::ftBlob:
      return Variant(value.AsBytes());
    case TFieldType::ftUnknown:
      // ftUnknown keeps the value as it is.
      break;
  }
  return value;
}

Variant ConvertToFieldType(Variant&& value, TFieldType type) {
  const TVarType kind = value.VarType();
  // A value that already has the target kind is moved out without a copy; everything else goes
  // through the copying overload.
  const bool blobAsItIs = type == TFieldType::ftBlob && kind == TVarType::varBytes;
  const bool textAsItIs =
      (type == TFieldType::ftString || type == TFieldType::ftMemo) && kind == TVarType::varString;
  if (blobAsItIs || textAsItIs)
    return std::move(value);
  // std::as_const selects the const& overload instead of recursing into this one.
  return ConvertToFieldType(std::as_const(value), type);
}

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(TDataSet& dataSet, TFieldDef def, int index)
    : FDataSet(dataSet), FDef(std::move(def)), FIndex(index) {}

Variant TField::Value() const {
  // Reads through the dataset, so the value follows the cursor and the edit buffer.
  return FDataSet.FieldValue(FIndex);
}

void TField::SetValue(const Variant& value) {
  Variant converted = ConvertToFieldType(value, FDef.DataType);
  // The range check comes after conversion because smallint converts to 32 bits. Example: 40000
  // raises and -32768 passes. The check also runs before SetFieldValue checks the edit state.
  if (FDef.DataType == TFieldType::ftSmallint && !converted.IsNull()) {
    const std::int32_t number = converted.AsInteger();
    if (number < std::numeric_limits<std::int16_t>::min() ||
        number > std::numeric_limits<std::int16_t>::max())
      throw EDatabaseError(
          Format("%d is not a valid value for field '%s'. The allowed range is %d to %d", number,
                 FDef.Name, std::numeric_limits<std::int16_t>::min(),
                 std::numeric_limits<std::int16_t>::max()));
  }
  // SetFieldValue raises unless the dataset is editing or inserting.
  FDataSet.SetFieldValue(FIndex, converted);
}

std::string TField::AsString() const {
  const Variant value = Value();
  if (value.IsNull())
    return "";
  // Bytes are read back as text one char per byte, as ConvertToFieldType does.
  if (value.VarType() == TVarType::varBytes) {
    const TBytes bytes = value.AsBytes();
    return std::string(bytes.begin(), bytes.end());
  }
  return value.AsString();
}

std::int32_t TField::AsInteger() const {
  const Variant value = Value();
  // Null reads as 0, as in the other As methods, which give 0.0, false, a default TDateTime or no
  // bytes.
  return value.IsNull() ? 0 : value.AsInteger();
}

std::int64_t TField::AsInt64() const {
  const Variant value = Value();
  return value.IsNull() ? 0 : value.AsInt64();
}

double TField::AsFloat() const {
  const Variant value = Value();
  return value.IsNull() ? 0.0 : value.AsDouble();
}

bool TField::AsBoolean() const {
  const Variant value = Value();
  return value.IsNull() ? false : value.AsBoolean();
}

TDateTime TField::AsDateTime() const {
  const Variant value = Value();
  return value.IsNull() ? TDateTime{} : value.AsDateTime();
}

TBytes TField::AsBytes() const {
  const Variant value = Value();
  return value.IsNull() ? TBytes{} : value.AsBytes();
}

// ---------------------------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner) {}

TDataSet::~TDataSet() {
  // Descendants close in their own destructors (the storage hooks are gone by now); here only
  // the data sources learn that the dataset is going away.
  FFields.clear();
  // A copy is walked so that a source which attaches or detaches during the event does not disturb
  // the loop. DataSetDestroyed only clears the source's pointer.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources))
    source->DataSetDestroyed();
}

void TDataSet::CheckActive() const {
  if (!Active())
    throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active())
    throw EDatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Any pending edit or insert is posted before a move; if Post raises, the move does not happen.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert)
    Post();
}

void TDataSet::SetActive(bool value) {
  if (value == Active())
    return;
  if (value) {
    // If InternalOpen raises, nothing else has changed and the dataset stays closed.
    InternalOpen();
    // The fields exist before SetState notifies, so links that resolve their fields on
    // ActiveChanged can find them.
    BuildFields();
    // The cursor starts on the first record, or at -1 when there is none; Eof is true only for an
    // empty dataset.
    FCurrent = InternalRecordCount() > 0 ? 0 : -1;
    FBof = true;
    FEof = FCurrent < 0;
    SetState(TDataSetState::dsBrowse);
  } else {
    // Unposted edits are dropped, not posted.
    FEditBuffer.clear();
    // The fields go before anyone hears of the closing, so no listener can pick one up.
    FFields.clear();
    FCurrent = -1;
    FBof = true;
    FEof = true;
    // The storage closes before the state change is announced.
    InternalClose();
    SetState(TDataSetState::dsInactive);
  }
}

void TDataSet::SetFieldDefs(TFieldDefs defs) {
  // Defs change only while closed; open TField objects carry an index into them.
  CheckInactive();
  // The defs are validated before they replace the old ones, so invalid defs leave the old ones in
  // place.
  CheckFieldDefs(defs);
  FFieldDefs = std::move(defs);
  InternalFieldDefsChanged();
}

void TDataSet::CheckFieldDefs(const TFieldDefs& defs) {
  std::unordered_set<std::string> seen;
  for (const TFieldDef& def : defs) {
    if (def.Name.empty())
      throw EDatabaseError("Field name missing");
    // Names are compared upper-cased, so "id" and "ID" are duplicates.
    if (!seen.insert(UpperCase(def.Name)).second)
      throw EDatabaseError(Format("Duplicate field name '%s'", def.Name));
  }
}

void TDataSet::BuildFields() {
  FFields.clear();
  FFields.reserve(FFieldDefs.size());
  for (std::size_t i = 0; i < FFieldDefs.size(); ++i)
    FFields.push_back(std::make_unique<TField>(*this, FFieldDefs[i], static_cast<int>(i)));
}

TField& TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount())
    throw EDatabaseError(Format("List index out of bounds (%d)", index));
  return *FFields[static_cast<std::size_t>(index)];
}

TField* TDataSet::FindField(std::string_view name) const {
  // Only built fields are searched, so on a closed dataset every name gives nullptr; the first
  // case-insensitive match wins.
  for (const auto& field : FFields)
    if (SameText(field->FieldName(), name))
      return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  if (TField* field = FindField(name))
    return *field;
  throw EDatabaseError(Format("Field '%s' not found", std::string(name)));
}

int TDataSet::RecordCount() const {
  return InternalRecordCount();
}

int TDataSet::RecNo() const {
  // 1-based; 0 when there is no current record.
  return FCurrent + 1;
}

void TDataSet::SetRecNo(int value) {
  // A pending edit is posted first, and valid values are 1..RecordCount. Example: SetRecNo(3)
  // moves to record index 2 and clears both Bof and Eof.
  CheckBrowseMode();
  if (value < 1 || value > RecordCount())
    throw EDatabaseError(Format("Record %d not found", value));
  FBof = false;
  FEof = false;
  MoveTo(value - 1);
}

void TDataSet::MoveTo(int recordIndex) {
  // No scroll event is sent when the record does not change. Callers set Bof and Eof before this,
  // so listeners see the final flags.
  if (recordIndex == FCurrent)
    return;
  FCurrent = recordIndex;
  DataEvent(TDataEvent::deDataSetScroll);
}

void TDataSet::First() {
  CheckBrowseMode();
  const bool empty = RecordCount() == 0;
  FBof = true;
  FEof = empty;
  // On an empty dataset the cursor is -1, with Bof and Eof both true.
  MoveTo(empty ? -1 : 0);
}

void TDataSet::Last() {
  CheckBrowseMode();
  const int count = RecordCount();
  FBof = count == 0;
  FEof = true;
  // A count of 0 gives -1 with both flags true; otherwise Bof is false, even for a single record.
  MoveTo(count - 1);
}

void TDataSet::Next() {
  MoveBy(1);
}

void TDataSet::Prior() {
  MoveBy(-1);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  const int count = RecordCount();
  // An empty dataset reports no movement and sets both flags.
  if (count == 0) {
    FBof = true;
    FEof = true;
    return 0;
  }
  // A zero distance leaves the flags as they were.
  if (distance == 0)
    return 0;
  // Computed in 64 bits: distance may be anywhere in the int range.
  std::int64_t target = static_cast<std::int64_t>(FCurrent) + distance;
  FBof = false;
  FEof = false;
  // Targets are clamped to the ends, with the matching flag set. Example: 5 records, current 3 and
  // distance 4 give 7, clamped to 4 with Eof, and the call returns 1. Current 1 with distance -10
  // clamps to 0 with Bof and returns -1.
  if (target >= count) {
    target = count - 1;
    FEof = true;
  }
  if (target < 0) {
    target = 0;
    FBof = true;
  }
  const int moved = static_cast<int>(target) - FCurrent;
  MoveTo(static_cast<int>(target));
  return moved;
}

Variant TDataSet::FieldValue(int fieldIndex) const {
  // Returns a copy, which stays valid after the edit buffer or the storage changes; the reference
  // from FieldValueRef does not.
  return FieldValueRef(fieldIndex);
}

const Variant& TDataSet::FieldValueRef(int fieldIndex) const {
  // A function-local static, so the returned reference to Null outlives the call.
  static const Variant null = Variant::Null();
  // The index is checked against the defs, not the built fields.
  if (fieldIndex < 0 || static_cast<std::size_t>(fieldIndex) >= FFieldDefs.size())
    throw EDatabaseError(Format("List index out of bounds (%d)", fieldIndex));
  // While editing or inserting, reads come from the edit buffer, so unposted values are visible;
  // Append and Edit size the buffer to the defs.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert)
    return FEditBuffer[static_cast<std::size_t>(fieldIndex)];
  if (FState == TDataSetState::dsInactive || FCurrent < 0)
    return null;
  return InternalGetValue(FCurrent, fieldIndex);
}

void TDataSet::SetFieldValue(int fieldIndex, const Variant& value) {
  if (fieldIndex < 0 || static_cast<std::size_t>(fieldIndex) >= FFieldDefs.size())
    throw EDatabaseError(Format("List index out of bounds (%d)", fieldIndex));
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    throw EDatabaseError("Dataset not in edit or insert mode");
  // The value is converted to the def's type, so storage receives values of the declared kind.
  FEditBuffer[static_cast<std::size_t>(fieldIndex)] =
      ConvertToFieldType(value, FFieldDefs[static_cast<std::size_t>(fieldIndex)].DataType);
  // Without a TField at that index the event carries nullptr, which TFieldDataLink treats as a
  // change to the whole record.
  TField* field =
      fieldIndex < FieldCount() ? FFields[static_cast<std::size_t>(fieldIndex)].get() : nullptr;
  DataEvent(TDataEvent::deFieldChange, field);
}

void TDataSet::Append() {
  CheckBrowseMode();
  // The new record lives only in the buffer, all Null, until Post; the cursor does not move.
  FEditBuffer.assign(FFieldDefs.size(), Variant::Null());
  SetState(TDataSetState::dsInsert);
}

void TDataSet::Edit() {
  CheckBrowseMode();
  if (FCurrent < 0)
    throw EDatabaseError("Cannot perform this operation on an empty dataset");
  FEditBuffer.clear();
  // The current record is copied, so Cancel can drop the buffer and leave the stored record
  // untouched.
  for (std::size_t i = 0; i < FFieldDefs.size(); ++i)
    FEditBuffer.push_back(InternalGetValue(FCurrent, static_cast<int>(i)));
  SetState(TDataSetState::dsEdit);
}

void TDataSet::Post() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    throw EDatabaseError("Dataset not in edit or insert mode");
  // A missing required value raises with the state and buffer unchanged, so the caller can fill it
  // in and post again.
  for (std::size_t i = 0; i < FFieldDefs.size(); ++i)
    if (FFieldDefs[i].Required && FEditBuffer[i].IsNull())
      throw EDatabaseError(Format("Field '%s' must have a value", FFieldDefs[i].Name));
  const bool inserting = FState == TDataSetState::dsInsert;
  // The buffer is moved out and then cleared, because a moved-from vector is only guaranteed
  // valid, not empty.
  std::vector<Variant> values = std::move(FEditBuffer);
  FEditBuffer.clear();
  try {
    if (inserting) {
      // Inserted records always go at the end, and the cursor lands on the new one.
      const int index = InternalRecordCount();
      InternalInsertRecord(index, std::move(values));
      FCurrent = index;
    } else {
      InternalSetRecord(FCurrent, std::move(values));
    }
  } catch (...) {
    // The storage refused the record: the edit is over, as after Cancel.
    SetState(TDataSetState::dsBrowse);
    throw;
  }
  FBof = false;
  FEof = false;
  SetState(TDataSetState::dsBrowse);
  // An insert changes the record count, so the whole dataset is reported; an edit reports only the
  // current record.
  DataEvent(inserting ? TDataEvent::deDataSetChange : TDataEvent::deRecordChange);
}

void TDataSet::Cancel() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    return;
  FEditBuffer.clear();
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deRecordChange);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting during an insert only discards the unposted record; nothing stored is removed.
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  // Pending edits are discarded, then the current stored record is deleted.
  if (FState == TDataSetState::dsEdit)
    Cancel();
  if (FCurrent < 0)
    throw EDatabaseError("Cannot perform this operation on an empty dataset");
  InternalDeleteRecord(FCurrent);
  const int count = InternalRecordCount();
  // The cursor stays at the same index, where the following record now sits, unless it was on the
  // last record. Example: with 3 records, deleting index 2 leaves index 1. Deleting the only
  // record leaves -1 with both flags true.
  if (FCurrent >= count)
    FCurrent = count - 1;
  FBof = FCurrent <= 0;
  FEof = count == 0;
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::AppendRecord(const std::vector<Variant>& values) {
  // More values than fields raise before anything changes; fewer values leave the remaining fields
  // Null.
  if (values.size() > FFieldDefs.size())
    throw EDatabaseError(Format("%d values given for %d fields", values.size(), FFieldDefs.size()));
  Append();
  try {
    for (std::size_t i = 0; i < values.size(); ++i)
      Fields(static_cast<int>(i)).SetValue(values[i]);
    Post();
  } catch (...) {
    // Any failure, including Post's required-field check, cancels the insert. No partial record is
    // left, and the dataset returns to browse mode.
    Cancel();
    throw;
  }
}

void TDataSet::RecordsReplaced() {
  // A closed dataset has nothing to refresh.
  if (!Active())
    return;
  // Unposted edits are dropped, and the cursor goes back to the first record, as on opening.
  FEditBuffer.clear();
  if (FState != TDataSetState::dsBrowse)
    SetState(TDataSetState::dsBrowse);
  FCurrent = InternalRecordCount() > 0 ? 0 : -1;
  FBof = true;
  FEof = FCurrent < 0;
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::DisableControls() {
  // Nested calls are counted; only the outermost call records whether the dataset was open.
  if (FDisableCount++ == 0)
    FActiveWhenDisabled = Active();
}

void TDataSet::EnableControls() {
  // Extra unbalanced calls are ignored.
  if (FDisableCount == 0)
    return;
  if (--FDisableCount > 0)
    return;
  // If the dataset opened or closed while disabled, sources get one deUpdateState whose old state
  // is chosen from the remembered activity, so they see the change. A deDataSetChange follows in
  // every case.
  if (FActiveWhenDisabled != Active())
    for (TDataSource* source : std::vector<TDataSource*>(FDataSources))
      source->DataEvent(TDataEvent::deUpdateState, nullptr,
                        FActiveWhenDisabled ? TDataSetState::dsBrowse : TDataSetState::dsInactive);
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::SetState(TDataSetState state) {
  const TDataSetState old = FState;
  FState = state;
  // The state is stored even while disabled; only the announcement is skipped.
  if (FDisableCount > 0)
    return;
  // A copy of the list is used, so a source that detaches during the event does not break the
  // loop.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources))
    source->DataEvent(TDataEvent::deUpdateState, nullptr, old);
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (FDisableCount > 0)
    return;
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources))
    source->DataEvent(event, field, FState);
}

void TDataSet::AttachDataSource(TDataSource* source) {
  FDataSources.push_back(source);
}

void TDataSet::DetachDataSource(TDataSource* source) {
  std::erase(FDataSources, source);
}

// ---------------------------------------------------------------------------------------------
// TDataSource

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
  // Detaching from the dataset and clearing each link's back pointer stop either side from calling
  // into this source after it is freed.
  if (FDataSet != nullptr)
    FDataSet->DetachDataSource(this);
  for (TDataLink* link : FDataLinks)
    link->FDataSource = nullptr;
}

TDataSetState TDataSource::State() const {
  return FDataSet ? FDataSet->State() : TDataSetState::dsInactive;
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == FDataSet)
    return;
  const bool wasActive = FDataSet != nullptr && FDataSet->Active();
  if (FDataSet != nullptr)
    FDataSet->DetachDataSource(this);
  FDataSet = value;
  if (FDataSet != nullptr)
    FDataSet->AttachDataSource(this);
  const bool isActive = FDataSet != nullptr && FDataSet->Active();
  // Activity is read before and after the switch, and the old state passed is chosen so that
  // DataEvent compares the two. Active to inactive passes dsBrowse; every other case passes
  // dsInactive. So moving between two open datasets also reads as an activation, and links resolve
  // their fields again.
  if (wasActive || isActive)
    DataEvent(TDataEvent::deUpdateState, nullptr,
              wasActive && !isActive ? TDataSetState::dsBrowse : TDataSetState::dsInactive);
}

void TDataSource::DataSetDestroyed() {
  // Needs FDataSet set, as TDataSet's destructor ensures. Activity is read before the pointer is
  // cleared; afterwards State() reports inactive, so links get ActiveChanged.
  const bool wasActive = FDataSet->Active();
  FDataSet = nullptr;
  if (wasActive)
    DataEvent(TDataEvent::deUpdateState, nullptr, TDataSetState::dsBrowse);
}

void TDataSource::DataEvent(TDataEvent event, TField* field, TDataSetState oldState) {
  // A copy of the links is walked; stillLinked skips any link removed meanwhile, so a freed link
  // is not called.
  const std::vector<TDataLink*> links = FDataLinks;
  // A listener may unlink itself or another link while we notify.
  auto stillLinked = [this](TDataLink* link) {
    return std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end();
  };
  const bool isActive = State() != TDataSetState::dsInactive;
  switch (event) {
    case TDataEvent::deUpdateState: {
      // A change between active and inactive calls ActiveChanged; any other state change, such as
      // browse to edit, calls EditingChanged.
      const bool wasActive = oldState != TDataSetState::dsInactive;
      for (TDataLink* link : links) {
        if (!stillLinked(link))
          continue;
        if (wasActive != isActive)
          link->ActiveChanged();
        else
          link->EditingChanged();
      }
      if (OnStateChange)
        OnStateChange(this);
      // OnDataChange fires here only when activity changed; the early return keeps the general
      // call below from also firing on state changes.
      if (wasActive != isActive && OnDataChange)
        OnDataChange(this, nullptr);
      return;
    }
    case TDataEvent::deDataSetChange:
      for (TDataLink* link : links)
        if (stillLinked(link))
          link->DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll:
      for (TDataLink* link : links)
        if (stillLinked(link))
          link->DataSetScrolled(0);
      break;
    case TDataEvent::deRecordChange:
      for (TDataLink* link : links)
        if (stillLinked(link))
          link->RecordChanged(nullptr);
      break;
    case TDataEvent::deFieldChange:
      for (TDataLink* link : links)
        if (stillLinked(link))
          link->RecordChanged(field);
      break;
  }
  if (OnDataChange)
    OnDataChange(this, event == TDataEvent::deFieldChange ? field : nullptr);
}

void TDataSource::AddDataLink(TDataLink* link) {
  FDataLinks.push_back(link);
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  std::erase(FDataLinks, link);
}

// ---------------------------------------------------------------------------------------------
// TDataLink

TDataLink::~TDataLink() {
  // The source clears FDataSource when it is freed first, so this reaches only a live source.
  if (FDataSource != nullptr)
    FDataSource->RemoveDataLink(this);
}

bool TDataLink::Active() const {
  const TDataSet* dataSet = DataSet();
  // True only when there is a dataset and it is open.
  return dataSet != nullptr && dataSet->Active();
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == FDataSource)
    return;
  if (FDataSource != nullptr)
    FDataSource->RemoveDataLink(this);
  FDataSource = value;
  if (FDataSource != nullptr)
    FDataSource->AddDataLink(this);
  // ActiveChanged runs after every real change of source, even between two inactive ones, so the
  // link refreshes what it shows.
  ActiveChanged();
}

void TFieldDataLink::SetFieldName(std::string name) {
  FFieldName = std::move(name);
  // The field is resolved at once, and OnDataChange fires even when the name has not changed.
  UpdateField();
  if (OnDataChange)
    OnDataChange(this);
}

void TFieldDataLink::UpdateField() {
  const TDataSet* dataSet = DataSet();
  // FField is nullptr without a dataset, on a closed one, for an empty name, or when no field has
  // that name. It is resolved again on each activity or dataset change, because closing frees the
  // TField objects.
  FField = dataSet != nullptr && dataSet->Active() && !FFieldName.empty()
               ? dataSet->FindField(FFieldName)
               : nullptr;
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange)
    OnActiveChange(this);
  if (OnDataChange)
    OnDataChange(this);
}

void TFieldDataLink::DataSetChanged() {
  UpdateField();
  if (OnDataChange)
    OnDataChange(this);
}

void TFieldDataLink::RecordChanged(TField* field) {
  // nullptr means the whole record changed; a change to another field is ignored.
  if (field != nullptr && field != FField)
    return;
  if (OnDataChange)
    OnDataChange(this);
}
