/*
 * Converts a Variant's held kind into each target type, either by visiting its alternative or by
 * checking kinds in turn, and raises EVariantTypeCastError through CastError for kinds that cannot
 * convert. The error names the source kind with VarTypeName. Numbers and dates become text through
 * FloatToStr and DateTimeToStr. AsInteger, AsBoolean and AsDateTime first rule out the kinds they
 * refuse, then reuse AsInt64 or AsDouble. Equality compares kinds first, then array contents
 * element by element.
 */
#include "Variants.h"

#include <cmath>
#include <cstdio>

Variant Variant::Null() {
  return Variant(NullTag{});
}

TVarType Variant::VarType() const {
  // The entries must follow Storage's alternatives one for one and in order, because the variant's
  // index() selects the entry.
  static constexpr TVarType kinds[] = {
      TVarType::varEmpty, TVarType::varNull,   TVarType::varBoolean, TVarType::varInteger,
      TVarType::varInt64, TVarType::varDouble, TVarType::varString,  TVarType::varDate,
      TVarType::varBytes, TVarType::varArray};
  return kinds[FValue.index()];
}

std::string VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::varEmpty:
      return "Empty";
    case TVarType::varNull:
      return "Null";
    case TVarType::varBoolean:
      return "Boolean";
    case TVarType::varInteger:
      return "Integer";
    case TVarType::varInt64:
      return "Int64";
    case TVarType::varDouble:
      return "Double";
    case TVarType::varString:
      return "UnicodeString";
    case TVarType::varDate:
      return "Date";
    case TVarType::varBytes:
      return "Array Byte";
    case TVarType::varArray:
      return "Array Variant";
  }
  // Reached only for a value outside the enumerators, since the switch returns for every one of
  // them.
  return "Unknown";
}

void Variant::CastError(std::string_view target) const {
  throw EVariantTypeCastError("Could not convert variant of type (" + VarTypeName(VarType()) +
                              ") into type (" + std::string(target) + ")");
}

std::string FloatToStr(double value) {
  char buffer[64];
  // %.15g keeps at most 15 significant digits and switches to exponent form for large or small
  // magnitudes, e.g. 0.1 gives "0.1" and 1e20 gives "1e+20".
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

namespace {

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  // Shifts the epoch to 0000-03-01 so leap days fall at the end of each counted year; eras are
  // 400-year blocks of 146097 days, and the negative branch makes the division round down. Trace
  // for z=0: z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, day=1, month=1,
  // year=369+1600+1=1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February (mp 10 and 11) belong to the next civil
  // year, which the month <= 2 term adds.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

}  // namespace

std::string DateTimeToStr(TDateTime value) {
  constexpr std::int64_t kDaysFrom1899To1970 = 25569;
  // The whole days come from floor and the time from the rounded fraction, e.g. 1.5 gives days 1
  // and 43200 seconds, which prints as "31.12.1899 12:00:00".
  const double days = std::floor(value.Value);
  int seconds = static_cast<int>(std::lround((value.Value - days) * 86400.0));
  std::int64_t wholeDays = static_cast<std::int64_t>(days);
  // Rounding can reach a full day, e.g. a fraction of 0.999999 gives 86400 seconds; this carries
  // into the next day at midnight.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++wholeDays;
  }
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(wholeDays - kDaysFrom1899To1970, year, month, day);
  char buffer[64];
  // Exactly midnight prints the date alone, so date-only values show as "DD.MM.YYYY".
  if (seconds == 0)
    std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04d", day, month, year);
  else
    std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04d %d:%02d:%02d", day, month, year,
                  seconds / 3600, seconds / 60 % 60, seconds % 60);
  return buffer;
}

std::string Variant::AsString() const {
  return std::visit(
      [this](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Unassigned gives empty text. Null, byte arrays and arrays fall through to CastError,
        // which never returns, so that branch needs no return value.
        if constexpr (std::is_same_v<T, std::monostate>)
          return "";
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>)
          return FloatToStr(v);
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, TDateTime>)
          return DateTimeToStr(v);
        else
          CastError("UnicodeString");
      },
      FValue);
}

std::int64_t Variant::AsInt64() const {
  return std::visit(
      [this](const auto& v) -> std::int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return 0;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? -1 : 0;
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
          return v;
        else if constexpr (std::is_same_v<T, double>) {
          // 9.2e18 stays below INT64_MAX (about 9.223e18), so llround cannot overflow; NaN and
          // infinities are refused as well.
          if (!std::isfinite(v) || std::fabs(v) > 9.2e18)
            CastError("Int64");
          return std::llround(v);
        } else if constexpr (std::is_same_v<T, TDateTime>) {
          // Dates round to whole days, halves away from zero, e.g. 1.5 gives 2.
          return std::llround(v.Value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::int64_t value = 0;
          // Text is trimmed first, so " 42 " gives 42, while "4.2" is refused.
          if (!TryStrToInt64(Trim(v), value))
            CastError("Int64");
          return value;
        } else
          CastError("Int64");
      },
      FValue);
}

std::int32_t Variant::AsInteger() const {
  // Text is parsed here so that an out-of-range value reports the target "Integer", e.g.
  // "3000000000" raises.
  if (const auto* text = std::get_if<std::string>(&FValue)) {
    std::int64_t value = 0;
    if (!TryStrToInt64(Trim(*text), value) || value < INT32_MIN || value > INT32_MAX)
      CastError("Integer");
    return static_cast<std::int32_t>(value);
  }
  if (std::holds_alternative<std::monostate>(FValue))
    return 0;
  if (IsNull() || std::holds_alternative<TBytes>(FValue) ||
      std::holds_alternative<std::shared_ptr<TVariantArray>>(FValue))
    CastError("Integer");
  // Booleans, integers, doubles and dates go through AsInt64 and then a range check, e.g. a double
  // of 2147483647.6 rounds to 2147483648 and raises.
  const std::int64_t value = AsInt64();
  if (value < INT32_MIN || value > INT32_MAX)
    CastError("Integer");
  return static_cast<std::int32_t>(value);
}

double Variant::AsDouble() const {
  return std::visit(
      [this](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return 0.0;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? -1.0 : 0.0;
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
          return static_cast<double>(v);
        else if constexpr (std::is_same_v<T, double>)
          return v;
        else if constexpr (std::is_same_v<T, TDateTime>)
          return v.Value;
        else if constexpr (std::is_same_v<T, std::string>) {
          const std::string text = Trim(v);
          // Empty or blank text raises rather than giving 0, unlike Unassigned.
          if (text.empty())
            CastError("Double");
          std::size_t used = 0;
          double value = 0.0;
          try {
            value = std::stod(text, &used);
          } catch (const std::exception&) {
            CastError("Double");
          }
          // The parse must consume the whole trimmed text, so "1.5x" raises even though stod reads
          // 1.5.
          if (used != text.size())
            CastError("Double");
          return value;
        } else
          CastError("Double");
      },
      FValue);
}

bool Variant::AsBoolean() const {
  if (const auto* text = std::get_if<std::string>(&FValue)) {
    if (SameText(*text, "True"))
      return true;
    if (SameText(*text, "False"))
      return false;
    // Text other than the two words must be an integer, and any nonzero value means true.
    std::int64_t value = 0;
    if (!TryStrToInt64(Trim(*text), value))
      CastError("Boolean");
    return value != 0;
  }
  if (const auto* flag = std::get_if<bool>(&FValue))
    return *flag;
  if (IsNull() || std::holds_alternative<TBytes>(FValue) ||
      std::holds_alternative<std::shared_ptr<TVariantArray>>(FValue))
    CastError("Boolean");
  // Numbers and dates are true when nonzero, e.g. 0.5 gives true.
  return AsDouble() != 0.0;
}

TDateTime Variant::AsDateTime() const {
  if (const auto* date = std::get_if<TDateTime>(&FValue))
    return *date;
  // Text is refused rather than parsed as a date, unlike the other conversions.
  if (std::holds_alternative<std::string>(FValue))
    CastError("Date");
  if (IsNull() || std::holds_alternative<TBytes>(FValue) ||
      std::holds_alternative<std::shared_ptr<TVariantArray>>(FValue))
    CastError("Date");
  // Numbers become a day count, e.g. integer 1 gives 1899-12-31, and Unassigned gives 0.0.
  return TDateTime{AsDouble()};
}

TBytes Variant::AsBytes() const {
  if (const auto* bytes = std::get_if<TBytes>(&FValue))
    return *bytes;
  if (const auto* text = std::get_if<std::string>(&FValue))
    return TBytes(text->begin(), text->end());
  CastError("Array Byte");
}

const TVariantArray& Variant::AsArray() const {
  // The reference points into the shared array, so it stays valid while this Variant or any copy
  // sharing the pointer lives.
  if (const auto* array = std::get_if<std::shared_ptr<TVariantArray>>(&FValue))
    return **array;
  CastError("Array Variant");
}

bool operator==(const Variant& a, const Variant& b) {
  // Values of different kinds are never equal, so Integer 1, Int64 1 and Double 1.0 all differ.
  if (a.FValue.index() != b.FValue.index())
    return false;
  // Arrays compare element by element through this operator, whereas the variant's own == would
  // compare the shared pointers.
  if (const auto* left = std::get_if<std::shared_ptr<TVariantArray>>(&a.FValue))
    return **left == *std::get<std::shared_ptr<TVariantArray>>(b.FValue);
  return a.FValue == b.FValue;
}
