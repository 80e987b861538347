// The binary stream format in which result sets travel between the server and its clients.
//
// Layout (all integers little-endian, texts and byte values as a 32-bit length and the bytes):
//   "KBMT"                        4 bytes
//   version text                  "3.10"
//   flags                         u32, 0 (reserved)
//   field count                   u32
//   per field: name text, type u8, size i32 (>= 0), required u8 (0 or 1)
//   record count                  u32
//   per record, per field: u8 0 (no value) or 1 followed by the value:
//     ftString, ftMemo: text (UTF-8); ftBlob: bytes; ftSmallint: i16; ftInteger: i32;
//     ftLargeint: i64; ftBoolean: u8 0 or 1; ftFloat, ftDate, ftTime, ftDateTime: IEEE double
// The format always carries the field definitions and every value in full.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "kbmMemTable.h"

enum class TkbmStreamFlag { sfSave, sfLoad };
using TkbmStreamFlags = std::set<TkbmStreamFlag>;

class TkbmMWBinaryStreamFormat : public TkbmCustomStreamFormat {
 public:
  static constexpr const char* kVersion310 = "3.10";
  // Limits the reader holds input to, so a damaged stream cannot make it allocate without end.
  static constexpr std::uint32_t kMaxFieldCount = 4096;
  static constexpr std::uint32_t kMaxFieldNameLength = 1024;

  explicit TkbmMWBinaryStreamFormat(TComponent* AOwner);

  const std::string& Version() const { return FVersion; }
  // Only "3.10" is known; any other version raises EMemTableError.
  void SetVersion(const std::string& value);

  // Optional parts for large fields, calculated fields, lookup fields and display widths. This
  // system's tables have none of them, so they are settings only and the values are always
  // written in full.
  TkbmStreamFlags sfLargeFields;
  TkbmStreamFlags sfCalculated;
  TkbmStreamFlags sfLookup;
  TkbmStreamFlags sfDisplayWidth;
  int LargeFieldSize = 0;

  void SaveDataSet(TDataSet& DataSet, TMemoryStream& Stream) override;
  TkbmTableContent LoadContent(TMemoryStream& Stream) override;

  // The same on plain bytes: encodes an open dataset, decodes one whole table (bytes after the
  // table are malformed input here). Decoding raises EMemTableError.
  TBytes Encode(TDataSet& DataSet);
  TkbmTableContent Decode(std::span<const std::uint8_t> data);

 private:
  std::string FVersion = kVersion310;
};
