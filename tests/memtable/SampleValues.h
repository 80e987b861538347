// Values of every kind the codecs carry, shared by the codec tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kbmMemTable.h"

namespace memtable_test {

// A variant of every type, with the edge values of each.
inline std::vector<Variant> EveryKind() {
  return {
      Variant(),
      Variant::Null(),
      Variant(true),
      Variant(false),
      Variant(std::numeric_limits<std::int32_t>::min()),
      Variant(std::numeric_limits<std::int32_t>::max()),
      Variant(std::numeric_limits<std::int64_t>::min()),
      Variant(std::int64_t{1} << 40),
      Variant(-0.0),
      Variant(3.141592653589793),
      Variant(std::numeric_limits<double>::infinity()),
      Variant(std::numeric_limits<double>::denorm_min()),
      Variant(""),
      Variant("Прокатайте карту гостя"),
      Variant(std::string("a\0b", 3)),
      Variant(TDateTime{46005.75}),
      Variant(TBytes{}),
      Variant(TBytes{0, 1, 254, 255}),
      Variant(TVariantArray{}),
      Variant(TVariantArray{Variant(1), Variant("два"), Variant::Null(),
                            Variant(TVariantArray{Variant(TBytes{9}), Variant()})}),
  };
}

// A field of every type the binary stream format stores.
inline TFieldDefs AllTypes() {
  return {{"S", TFieldType::ftString, 50, true},
          {"SI", TFieldType::ftSmallint},
          {"I", TFieldType::ftInteger},
          {"L", TFieldType::ftLargeint},
          {"B", TFieldType::ftBoolean},
          {"F", TFieldType::ftFloat},
          {"D", TFieldType::ftDate},
          {"T", TFieldType::ftTime},
          {"DT", TFieldType::ftDateTime},
          {"M", TFieldType::ftMemo},
          {"BLOB", TFieldType::ftBlob}};
}

// Rows for AllTypes: edge values, empty values, and NULL in every nullable field.
inline std::vector<std::vector<Variant>> AllTypeRows() {
  const Variant null = Variant::Null();
  return {
      {Variant("Иванов Иван Иванович"), Variant(-32768), Variant(std::numeric_limits<int>::min()),
       Variant(std::numeric_limits<std::int64_t>::max()), Variant(true), Variant(-0.125),
       Variant(TDateTime{46000}), Variant(TDateTime{0.75}), Variant(TDateTime{46000.5}),
       Variant(std::string("строка\0с нулём", 25)), Variant(TBytes{0, 255, 7})},
      {Variant(""), Variant(32767), Variant(0), Variant(std::int64_t{-1}), Variant(false),
       Variant(std::numeric_limits<double>::infinity()), null, null, null, Variant(""),
       Variant(TBytes{})},
      {Variant("x"), null, null, null, null, null, null, null, null, null, null},
  };
}

}  // namespace memtable_test
