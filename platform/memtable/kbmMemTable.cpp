/*
 * Stores the in-memory table's records as one vector of values per record, indexed by the
 * dataset's record index; the Internal methods are the storage calls the dataset base makes.
 * LoadContent and AssignContent first validate the incoming content and convert its values, then
 * put its definitions and records in place. LoadContent closes and reopens the table around this
 * with its controls disabled.
 */
#include "kbmMemTable.h"

#include <utility>

TkbmMemTable::TkbmMemTable(TComponent* AOwner) : TDataSet(AOwner) {}

TkbmMemTable::~TkbmMemTable() {
  Close();
}

int TkbmMemTable::InternalRecordCount() const {
  return static_cast<int>(FRecords.size());
}

const Variant& TkbmMemTable::InternalGetValue(int recordIndex, int fieldIndex) const {
  return FRecords.at(static_cast<std::size_t>(recordIndex))
      .at(static_cast<std::size_t>(fieldIndex));
}

// An index equal to the record count appends.
void TkbmMemTable::InternalInsertRecord(int recordIndex, std::vector<Variant> values) {
  FRecords.insert(FRecords.begin() + recordIndex, std::move(values));
}

void TkbmMemTable::InternalSetRecord(int recordIndex, std::vector<Variant> values) {
  FRecords.at(static_cast<std::size_t>(recordIndex)) = std::move(values);
}

void TkbmMemTable::InternalDeleteRecord(int recordIndex) {
  FRecords.erase(FRecords.begin() + recordIndex);
}

void TkbmMemTable::InternalFieldDefsChanged() {
  // Records of the old definitions do not fit the new ones.
  FRecords.clear();
}

void TkbmMemTable::EmptyTable() {
  if (Active())
    Cancel();
  FRecords.clear();
  RecordsReplaced();
}

namespace {

// Checks definitions and record sizes and converts every value to its field's type.
void PrepareContent(TkbmTableContent& content) {
  TDataSet::CheckFieldDefs(content.FieldDefs);
  const std::size_t fieldCount = content.FieldDefs.size();
  // The limit is INT32_MAX because record indices are int.
  if (content.Records.size() > static_cast<std::size_t>(INT32_MAX))
    throw EMemTableError("Too many records");
  for (auto& record : content.Records) {
    if (record.size() != fieldCount)
      throw EMemTableError(
          Format("A record has %d values for %d fields", record.size(), fieldCount));
    for (std::size_t i = 0; i < fieldCount; ++i)
      record[i] = ConvertToFieldType(std::move(record[i]), content.FieldDefs[i].DataType);
  }
}

}  // namespace

void TkbmMemTable::LoadContent(TkbmTableContent content) {
  PrepareContent(content);
  // EnableControls runs on both the normal and the raising path, so every DisableControls stays
  // paired.
  DisableControls();
  try {
    Close();
    // The definitions are set before the records because InternalFieldDefsChanged clears FRecords,
    // which would otherwise wipe the loaded records.
    SetFieldDefs(std::move(content.FieldDefs));
    FRecords = std::move(content.Records);
    Open();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TkbmMemTable::AssignContent(TkbmTableContent content) {
  // Allowed only while the table is closed.
  CheckInactive();
  PrepareContent(content);
  SetFieldDefs(std::move(content.FieldDefs));
  FRecords = std::move(content.Records);
}

void TkbmMemTable::LoadFromStreamViaFormat(TMemoryStream& Stream, TkbmCustomStreamFormat& Format) {
  LoadContent(Format.LoadContent(Stream));
}

void TkbmMemTable::SaveToStreamViaFormat(TMemoryStream& Stream, TkbmCustomStreamFormat& Format) {
  Format.SaveDataSet(*this, Stream);
}
