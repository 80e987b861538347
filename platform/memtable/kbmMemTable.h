// The in-memory table: a dataset whose records live in memory, whose fields are defined by what
// is loaded into it, and which is saved to and loaded from streams through stream formats.
#pragma once

#include <vector>

#include "Classes.h"
#include "DB.h"
#include "Variants.h"

class EMemTableError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// What a stream format reads: field definitions and the records, one value per definition,
// each value Null or of its field's kind.
struct TkbmTableContent {
  TFieldDefs FieldDefs;
  std::vector<std::vector<Variant>> Records;
};

// A format in which datasets travel through streams.
class TkbmCustomStreamFormat : public TComponent {
 public:
  explicit TkbmCustomStreamFormat(TComponent* AOwner) : TComponent(AOwner) {}

  // Writes the open dataset's field definitions and all its records at the stream's position.
  // The dataset's current record is the same afterwards.
  virtual void SaveDataSet(TDataSet& DataSet, TMemoryStream& Stream) = 0;
  // Reads one table from the stream's position and leaves the position after it. Malformed or
  // truncated input raises EMemTableError and leaves the position where it was.
  virtual TkbmTableContent LoadContent(TMemoryStream& Stream) = 0;
};

class TkbmMemTable : public TDataSet {
 public:
  explicit TkbmMemTable(TComponent* AOwner);
  ~TkbmMemTable() override;

  // Removes all records; an open table stays open, without a current record.
  void EmptyTable();

  // Replaces the field definitions and all records by the table read from the stream, and
  // leaves the table open on its first record. A stream that cannot be read raises and leaves
  // the table as it was.
  void LoadFromStreamViaFormat(TMemoryStream& Stream, TkbmCustomStreamFormat& Format);
  // Writes the table through the format at the stream's position; the table must be open.
  void SaveToStreamViaFormat(TMemoryStream& Stream, TkbmCustomStreamFormat& Format);

  // Replaces definitions and records at once, as loading does. Each record must have one value
  // per definition; values are converted to their field's type.
  void LoadContent(TkbmTableContent content);

 protected:
  // For descendants that fill the table as it opens (from InternalOpen, while still closed):
  // replaces definitions and records as LoadContent does, without opening.
  void AssignContent(TkbmTableContent content);

  int InternalRecordCount() const override;
  const Variant& InternalGetValue(int recordIndex, int fieldIndex) const override;
  void InternalInsertRecord(int recordIndex, std::vector<Variant> values) override;
  void InternalSetRecord(int recordIndex, std::vector<Variant> values) override;
  void InternalDeleteRecord(int recordIndex) override;
  void InternalFieldDefsChanged() override;

 private:
  std::vector<std::vector<Variant>> FRecords;
};
