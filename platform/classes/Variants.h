// The run time's variant: a value of one of several kinds with the standard conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

enum class TVarType : std::uint8_t {
  varEmpty,  // unassigned
  varNull,
  varBoolean,
  varInteger,  // 32-bit signed
  varInt64,
  varDouble,
  varString,  // UTF-8 text
  varDate,    // days since 1899-12-30, fraction is the time of day
  varBytes,   // byte array
  varArray,   // array of variants
};

// Days since 1899-12-30 with the time of day as fraction, as the class library counts dates.
struct TDateTime {
  double Value = 0.0;
  friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

class Variant;

using TVariantArray = std::vector<Variant>;

class Variant {
 public:
  Variant() = default;  // unassigned
  Variant(bool value) : FValue(value) {}
  Variant(std::int32_t value) : FValue(value) {}
  Variant(std::int64_t value) : FValue(value) {}
  Variant(double value) : FValue(value) {}
  Variant(TDateTime value) : FValue(value) {}
  Variant(std::string value) : FValue(std::move(value)) {}
  Variant(std::string_view value) : FValue(std::string(value)) {}
  Variant(const char* value) : FValue(std::string(value)) {}
  Variant(TBytes value) : FValue(std::move(value)) {}
  Variant(TVariantArray value) : FValue(std::make_shared<TVariantArray>(std::move(value))) {}

  static Variant Null();
  static Variant Unassigned() { return Variant(); }

  TVarType VarType() const;
  bool IsEmpty() const { return VarType() == TVarType::varEmpty; }
  bool IsNull() const { return VarType() == TVarType::varNull; }

  // Standard conversions. Unassigned gives "" and 0; Null and text that is no number raise
  // EVariantTypeCastError.
  std::string AsString() const;
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  // Byte arrays give their bytes and text its UTF-8 bytes; any other kind raises.
  TBytes AsBytes() const;
  // The bytes of a byte array in place (no copy), or nullptr for any other kind.
  const TBytes* IfBytes() const { return std::get_if<TBytes>(&FValue); }
  // The elements of an array variant; any other kind raises.
  const TVariantArray& AsArray() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) { return true; }
  };
  using Storage = std::variant<std::monostate, NullTag, bool, std::int32_t, std::int64_t, double,
                               std::string, TDateTime, TBytes, std::shared_ptr<TVariantArray>>;
  explicit Variant(NullTag tag) : FValue(tag) {}
  [[noreturn]] void CastError(std::string_view target) const;

  Storage FValue;
};

// The class library's name of a variant kind, as its conversion errors spell it.
std::string VarTypeName(TVarType type);

// A date-time as text, "DD.MM.YYYY" with " H:MM:SS" when it has a time of day (days counted from
// 30 December 1899), and a number as text with up to 15 significant digits: where dates and
// numbers travel as text.
std::string DateTimeToStr(TDateTime value);
std::string FloatToStr(double value);
