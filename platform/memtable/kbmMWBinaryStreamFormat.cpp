/*
 * Encodes an open dataset into the binary stream format and decodes such bytes back into field
 * definitions and records. Encode writes the header and field definitions, walks the records under
 * a guard that puts the current record back, and patches the record count into its placeholder
 * once the walk ends. DecodeTable reads the same layout through a bounds-checked reader and checks
 * the signature, version, flags and limits before allocating anything sized by the input. Decode
 * requires the input to end with the table, while LoadContent reads from the stream's position and
 * moves it only on success; both prefix format errors with "Invalid binary stream".
 */
#include "kbmMWBinaryStreamFormat.h"

#include <array>
#include <limits>

#include "kbmBinaryIO.h"

namespace {

using Reader = kbm_detail::TByteReader<EMemTableError>;
using kbm_detail::TByteWriter;

constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'B', 'M', 'T'};

// Stable type codes of the format; never renumber.
struct TypeCode {
  TFieldType Type;
  std::uint8_t Code;
};
constexpr TypeCode kTypeCodes[] = {
    {TFieldType::ftString, 1},   {TFieldType::ftSmallint, 2}, {TFieldType::ftInteger, 3},
    {TFieldType::ftLargeint, 4}, {TFieldType::ftBoolean, 5},  {TFieldType::ftFloat, 6},
    {TFieldType::ftDate, 7},     {TFieldType::ftTime, 8},     {TFieldType::ftDateTime, 9},
    {TFieldType::ftMemo, 10},    {TFieldType::ftBlob, 11},
};

// A field whose type has no code makes Encode raise while writing the definitions, before any
// record is written.
std::uint8_t CodeOfType(const TFieldDef& def) {
  for (const TypeCode& entry : kTypeCodes)
    if (entry.Type == def.DataType)
      return entry.Code;
  throw EMemTableError(Format("Field '%s' of type %s cannot be written to the binary stream format",
                              def.Name, FieldTypeName(def.DataType)));
}

// The reader's Fail never returns, so control cannot fall off the end; the message carries the
// position just after the type byte.
TFieldType TypeOfCode(Reader& in, std::uint8_t code) {
  for (const TypeCode& entry : kTypeCodes)
    if (entry.Code == code)
      return entry.Type;
  in.Fail("Unknown field type " + std::to_string(code));
}

// Each value starts with a marker byte, 0 for Null or 1 before the value, which ReadValue reads
// back with Bool.
void WriteValue(TByteWriter& out, const TFieldDef& def, const Variant& raw) {
  // Bytes of a binary field (a photo) go straight from the record to the output.
  if (const TBytes* bytes = raw.IfBytes(); bytes != nullptr && def.DataType == TFieldType::ftBlob) {
    out.U8(1);
    out.Block<EMemTableError>(bytes->data(), bytes->size(), "Binary value");
    return;
  }
  // The conversion comes before the Null check, so the marker follows the converted value.
  const Variant value = ConvertToFieldType(raw, def.DataType);
  if (value.IsNull()) {
    out.U8(0);
    return;
  }
  out.U8(1);
  switch (def.DataType) {
    case TFieldType::ftString:
    case TFieldType::ftMemo: {
      const std::string text = value.AsString();
      out.Block<EMemTableError>(text.data(), text.size(), "Text");
      break;
    }
    case TFieldType::ftBlob: {
      const TBytes bytes = value.AsBytes();
      out.Block<EMemTableError>(bytes.data(), bytes.size(), "Binary value");
      break;
    }
    // Small integers arrive as 32-bit numbers and are range-checked, so 40000 raises instead of
    // being written as -25536.
    case TFieldType::ftSmallint: {
      const std::int32_t number = value.AsInteger();
      if (number < std::numeric_limits<std::int16_t>::min() ||
          number > std::numeric_limits<std::int16_t>::max())
        throw EMemTableError(
            Format("Value %d of field '%s' is out of the small integer range", number, def.Name));
      out.I16(static_cast<std::int16_t>(number));
      break;
    }
    case TFieldType::ftInteger:
      out.I32(value.AsInteger());
      break;
    case TFieldType::ftLargeint:
      out.I64(value.AsInt64());
      break;
    case TFieldType::ftBoolean:
      out.U8(value.AsBoolean() ? 1 : 0);
      break;
    case TFieldType::ftFloat:
      out.F64(value.AsDouble());
      break;
    // Dates and times are stored as the TDateTime's double, in the same 8 bytes as a float.
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      out.F64(value.AsDateTime().Value);
      break;
    // ftUnknown has no code, so CodeOfType raises here with the field's name.
    case TFieldType::ftUnknown:
      CodeOfType(def);  // raises
      break;
  }
}

// Reading the marker through Bool makes any marker byte other than 0 or 1 malformed.
Variant ReadValue(Reader& in, TFieldType type) {
  if (!in.Bool("value marker"))
    return Variant::Null();
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return Variant(in.Text("text value"));
    case TFieldType::ftBlob:
      return Variant(in.Bytes("binary value"));
    // Widened back to 32 bits, matching the AsInteger that WriteValue uses for small integers.
    case TFieldType::ftSmallint:
      return Variant(static_cast<std::int32_t>(in.I16("small integer")));
    case TFieldType::ftInteger:
      return Variant(in.I32("integer"));
    case TFieldType::ftLargeint:
      return Variant(in.I64("large integer"));
    case TFieldType::ftBoolean:
      return Variant(in.Bool("boolean"));
    case TFieldType::ftFloat:
      return Variant(in.F64("float"));
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      return Variant(TDateTime{in.F64("date-time")});
    case TFieldType::ftUnknown:
      break;
  }
  // Reached only for ftUnknown, which TypeOfCode never returns.
  in.Fail("Unknown field type");
}

// Keeps a dataset's position and its controls quiet while the writer walks its records.
class TWalkGuard {
 public:
  // The record number is taken before the walk moves the cursor.
  explicit TWalkGuard(TDataSet& dataSet) : FDataSet(dataSet), FRecNo(dataSet.RecNo()) {
    FDataSet.DisableControls();
  }
  // The position is restored only when it is in 1..RecordCount, so a record number of 0 or one
  // past a shrunken table is left alone. EnableControls runs whether or not restoring succeeds,
  // which keeps it paired with the constructor's DisableControls.
  ~TWalkGuard() {
    try {
      if (FRecNo > 0 && FRecNo <= FDataSet.RecordCount())
        FDataSet.SetRecNo(FRecNo);
    } catch (const EDatabaseError&) {
      // The position could not be restored (the dataset changed under the writer); the
      // controls hear of the change below in any case.
    }
    FDataSet.EnableControls();
  }
  TWalkGuard(const TWalkGuard&) = delete;
  TWalkGuard& operator=(const TWalkGuard&) = delete;

 private:
  TDataSet& FDataSet;
  int FRecNo;
};

TkbmTableContent DecodeTable(Reader& in) {
  const auto magic = in.Take(kMagic.size(), "format signature");
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin()))
    in.Fail("Not a binary stream format table");
  // Only the first 32 characters of an unknown version go into the message, so a damaged length
  // cannot produce a huge message.
  const std::string version = in.Text("version");
  if (version != TkbmMWBinaryStreamFormat::kVersion310)
    in.Fail("Unsupported binary stream format version '" + version.substr(0, 32) + "'");
  const std::uint32_t flags = in.U32("flags");
  if (flags != 0)
    in.Fail("Unknown binary stream format flags " + std::to_string(flags));

  TkbmTableContent content;
  const std::uint32_t fieldCount = in.U32("field count");
  // The limit comes before reserve, so a damaged count cannot request an outsized allocation.
  if (fieldCount > TkbmMWBinaryStreamFormat::kMaxFieldCount)
    in.Fail("Too many fields (" + std::to_string(fieldCount) + ")");
  content.FieldDefs.reserve(fieldCount);
  for (std::uint32_t i = 0; i < fieldCount; ++i) {
    TFieldDef def;
    def.Name = in.Text("field name");
    if (def.Name.empty() || def.Name.size() > TkbmMWBinaryStreamFormat::kMaxFieldNameLength)
      in.Fail("Invalid field name length " + std::to_string(def.Name.size()));
    def.DataType = TypeOfCode(in, in.U8("field type"));
    def.Size = in.I32("field size");
    if (def.Size < 0)
      in.Fail("Negative size of field '" + def.Name + "'");
    def.Required = in.Bool("field required flag");
    content.FieldDefs.push_back(std::move(def));
  }
  try {
    // Definitions that CheckFieldDefs rejects become format errors that carry the current byte
    // position.
    TDataSet::CheckFieldDefs(content.FieldDefs);
  } catch (const EDatabaseError& e) {
    in.Fail(e.Message());
  }

  const std::uint32_t recordCount = in.U32("record count");
  // Every value takes at least its marker byte, so the count cannot exceed what is left.
  if (recordCount > 0 && (fieldCount == 0 || recordCount > in.Remaining() / fieldCount))
    in.Fail("Record count " + std::to_string(recordCount) + " does not fit the data");
  content.Records.reserve(recordCount);
  for (std::uint32_t r = 0; r < recordCount; ++r) {
    std::vector<Variant> record;
    record.reserve(fieldCount);
    for (const TFieldDef& def : content.FieldDefs) {
      try {
        record.push_back(ReadValue(in, def.DataType));
      } catch (const EMemTableError& e) {
        // Records are numbered from 1 in the message.
        throw EMemTableError(Format("%s; field '%s' of record %u", e.Message(), def.Name, r + 1));
      }
    }
    content.Records.push_back(std::move(record));
  }
  return content;
}

EMemTableError Invalid(const EMemTableError& e) {
  return EMemTableError("Invalid binary stream: " + e.Message());
}

}  // namespace

TkbmMWBinaryStreamFormat::TkbmMWBinaryStreamFormat(TComponent* AOwner)
    : TkbmCustomStreamFormat(AOwner) {}

// FVersion is assigned only after the check, so a rejected value leaves the old one.
void TkbmMWBinaryStreamFormat::SetVersion(const std::string& value) {
  if (value != kVersion310)
    throw EMemTableError("Unsupported binary stream format version '" + value + "'");
  FVersion = value;
}

TBytes TkbmMWBinaryStreamFormat::Encode(TDataSet& DataSet) {
  if (!DataSet.Active())
    throw EMemTableError("Cannot save a closed dataset");
  const TFieldDefs& defs = DataSet.FieldDefs();
  TBytes bytes;
  TByteWriter out(bytes);
  out.Raw(kMagic.data(), kMagic.size());
  out.Block<EMemTableError>(FVersion.data(), FVersion.size(), "Version");
  // The flags are always 0, which is the only value DecodeTable accepts.
  out.U32(0);
  out.U32(static_cast<std::uint32_t>(defs.size()));
  for (const TFieldDef& def : defs) {
    out.Block<EMemTableError>(def.Name.data(), def.Name.size(), "Field name");
    out.U8(CodeOfType(def));
    // A negative size is written as 0 because the reader rejects negative sizes.
    out.I32(def.Size < 0 ? 0 : def.Size);
    out.U8(def.Required ? 1 : 0);
  }
  // Raising here discards the partly written bytes, so nothing reaches a stream.
  if (defs.empty() && DataSet.RecordCount() > 0)
    throw EMemTableError("A dataset without fields cannot hold records");

  // The offset of the record count's placeholder, since the count is known only after the walk.
  const std::size_t countAt = bytes.size();
  out.U32(0);  // the record count, filled in after the walk
  std::uint32_t recordCount = 0;
  {
    TWalkGuard guard(DataSet);
    // Room for the whole encoding at once, so that large values are copied only into place.
    std::size_t expected = bytes.size();
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next())
      for (std::size_t i = 0; i < defs.size(); ++i) {
        const TBytes* value = DataSet.FieldValueRef(static_cast<int>(i)).IfBytes();
        expected += 16 + (value != nullptr ? value->size() : 0);
      }
    bytes.reserve(expected);
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
      for (std::size_t i = 0; i < defs.size(); ++i)
        WriteValue(out, defs[i], DataSet.FieldValueRef(static_cast<int>(i)));
      ++recordCount;
    }
  }
  // The count goes into the placeholder little-endian, as TByteWriter writes a U32.
  for (int i = 0; i < 4; ++i)
    bytes[countAt + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(recordCount >> (8 * i));
  return bytes;
}

TkbmTableContent TkbmMWBinaryStreamFormat::Decode(std::span<const std::uint8_t> data) {
  Reader in(data);
  try {
    TkbmTableContent content = DecodeTable(in);
    // Trailing bytes are malformed here, unlike in LoadContent, which leaves them in the stream.
    if (!in.AtEnd())
      in.Fail(std::to_string(in.Remaining()) + " bytes after the table");
    return content;
  } catch (const EMemTableError& e) {
    throw Invalid(e);
  }
}

// The whole table is encoded before the stream is touched, so a failing encode leaves the stream
// unchanged.
void TkbmMWBinaryStreamFormat::SaveDataSet(TDataSet& DataSet, TMemoryStream& Stream) {
  TBytes bytes = Encode(DataSet);
  if (Stream.Size() == 0) {
    // An empty stream (an answer's result stream) takes the encoding over as it is.
    Stream.SetBytes(std::move(bytes));
    // The position is put at the end, where Write would have left it.
    Stream.SetPosition(Stream.Size());
    return;
  }
  Stream.Write(bytes.data(), bytes.size());
}

TkbmTableContent TkbmMWBinaryStreamFormat::LoadContent(TMemoryStream& Stream) {
  const TBytes& all = Stream.Bytes();
  // A position at or past the end yields an empty input, so decoding fails as truncated data.
  const std::size_t start =
      Stream.Position() < Stream.Size() ? static_cast<std::size_t>(Stream.Position()) : all.size();
  Reader in(std::span<const std::uint8_t>(all).subspan(start));
  try {
    TkbmTableContent content = DecodeTable(in);
    // The position moves only after the whole table has decoded, so a failure leaves it where it
    // was.
    Stream.SetPosition(static_cast<std::int64_t>(start + in.Position()));
    return content;
  } catch (const EMemTableError& e) {
    throw Invalid(e);
  }
}
