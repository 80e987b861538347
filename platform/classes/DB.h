// Datasets: field types and definitions shared by the in-memory table, the database layer and
// the data-aware controls.
#pragma once

#include <string>
#include <vector>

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
