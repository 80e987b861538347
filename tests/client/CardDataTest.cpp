#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Unit1.h"

namespace {

struct TCardCase {
  const char* burst;  // what the reader typed, Enter included
  const char* card;   // the card text sent
};

// Test names show the case: the burst and the card text, control characters escaped.
void PrintTo(const TCardCase& c, std::ostream* out) {
  const auto escaped = [](const char* text) {
    std::string result;
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '\r')
        result += "\\r";
      else if (*p == '\n')
        result += "\\n";
      else if (*p == '\t')
        result += "\\t";
      else
        result += *p;
    }
    return result;
  };
  *out << "burst \"" << escaped(c.burst) << "\" card \"" << escaped(c.card) << '"';
}

class CardDataTest : public testing::TestWithParam<TCardCase> {};

TEST_P(CardDataTest, CardTextOfBurst) {
  EXPECT_EQ(ExtractCardData(GetParam().burst), GetParam().card);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, CardDataTest,
    testing::Values(TCardCase{";456=78?\r", "456=78"},
                    TCardCase{"ж456=78,\r", "456=78"},  // the same keys on the Russian layout
                    TCardCase{"Ж456=78,\r", "456=78"},  // ... with Caps Lock
                    TCardCase{";456=78,\r", "456=78"}, TCardCase{"ж456=78?\r", "456=78"},
                    TCardCase{"4567\r", "4567"},    // no sentinels
                    TCardCase{"  ;45?  \r", "45"},  // trimmed before sentinels go
                    TCardCase{";;45??\r", ";45?"},  // one sentinel at each end
                    TCardCase{";?\r", ""}, TCardCase{"   \r", ""}, TCardCase{"x\r", "x"},
                    // Two swipes in one burst: from after the first start sentinel to before
                    // the last end sentinel, the inner Enter included.
                    TCardCase{";111=22?\r;333=44?\r", "111=22?\r;333=44"},
                    TCardCase{"ж111=22,\rж333=44,\r", "111=22,\rж333=44"},
                    // Only the ends count: sentinels and Cyrillic inside stay.
                    TCardCase{"\t;Гость;1?2?\r\n", "Гость;1?2"}, TCardCase{"", ""},
                    TCardCase{"ж\r", ""}, TCardCase{"жж\r", "ж"}));

}  // namespace
