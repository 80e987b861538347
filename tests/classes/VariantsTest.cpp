/*
 * Table-driven checks of Variant conversion to integer and text, of array equality, and of
 * printf-style Format, which throws EConvertError when arguments do not match the format.
 */
#include <gtest/gtest.h>

#include "Variants.h"

namespace {

// When raises is set, AsInteger must throw EVariantTypeCastError and expected is ignored.
struct IntegerCase {
  const char* label;
  Variant value;
  bool raises;
  std::int32_t expected;
};

TEST(VariantTest, IntegerConversion) {
  // Unassigned gives 0 but Null raises; true gives -1; "0x2000" is read as hex, 8192. 2^40 =
  // 1099511627776 exceeds the int32 maximum 2147483647, so it raises.
  const IntegerCase cases[] = {
      {"unassigned", Variant(), false, 0},
      {"text", Variant("12"), false, 12},
      {"text with blanks and sign", Variant("  -7"), false, -7},
      {"hex text", Variant("0x2000"), false, 8192},
      {"int64 in range", Variant(std::int64_t{42}), false, 42},
      {"boolean", Variant(true), false, -1},
      {"null", Variant::Null(), true, 0},
      {"non-numeric text", Variant("abc"), true, 0},
      {"empty text", Variant(""), true, 0},
      {"int64 out of range", Variant(std::int64_t{1} << 40), true, 0},
      {"bytes", Variant(TBytes{1, 2}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.raises)
      EXPECT_THROW(c.value.AsInteger(), EVariantTypeCastError);
    else
      EXPECT_EQ(c.value.AsInteger(), c.expected);
  }
}

TEST(VariantTest, StringConversion) {
  // Unassigned converts to empty text, while Null raises.
  EXPECT_EQ(Variant().AsString(), "");
  EXPECT_EQ(Variant(std::int32_t{5}).AsString(), "5");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_EQ(Variant("Иванов").AsString(), "Иванов");
  EXPECT_EQ(Variant(1.5).AsString(), "1.5");
  // The fraction .5 of the date value shows as 12:00:00, in day.month.year order.
  EXPECT_EQ(Variant(TDateTime{45000.5}).AsString(), "15.03.2023 12:00:00");
  try {
    Variant::Null().AsString();
    FAIL() << "Null converted to text";
  } catch (const EVariantTypeCastError& e) {
    // The message names the source type (Null) and the target type (UnicodeString).
    EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (UnicodeString)");
  }
}

TEST(VariantTest, ArraysCompareByValue) {
  const Variant a(TVariantArray{Variant("x"), Variant(std::int32_t{1}), Variant::Null()});
  const Variant b(TVariantArray{Variant("x"), Variant(std::int32_t{1}), Variant::Null()});
  // Arrays compare element by element, with Null elements counted as equal.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.AsArray().size(), 3u);
  // A shorter array is unequal even though its first element matches.
  EXPECT_FALSE(a == Variant(TVariantArray{Variant("x")}));
  EXPECT_THROW(Variant("x").AsArray(), EVariantTypeCastError);
}

TEST(FormatTest, Conversions) {
  EXPECT_EQ(Format("Unable to write to %s", "/tmp/a.ini"), "Unable to write to /tmp/a.ini");
  EXPECT_EQ(Format("Service failed on %s: %s", "start", "boom"), "Service failed on start: boom");
  EXPECT_EQ(Format("%d of %u", -3, 7u), "-3 of 7");
  // %% with no arguments yields one literal percent sign.
  EXPECT_EQ(Format("100%%"), "100%");
  // Width 5 pads on the left, and -3 left-aligns and pads on the right.
  EXPECT_EQ(Format("[%5d|%-3s]", 42, "a"), "[   42|a  ]");
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  // Too few arguments throws EConvertError, as a type mismatch does.
  EXPECT_THROW(Format("%s and %s", "one"), EConvertError);
}

}  // namespace
