#include "Unit1.h"

#include <string_view>

namespace {

// The two bytes of "Ж" and "ж" in UTF-8: the Russian layout types them with the key of ";".
constexpr std::string_view kUpperZhe = "\xD0\x96";
constexpr std::string_view kLowerZhe = "\xD0\xB6";

bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Every byte of a multi-byte UTF-8 character is above 127, so trimming bytes up to 32 trims
// exactly the blanks and control characters.
std::string_view TrimBlanksAndControls(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view WithoutStartSentinel(std::string_view text) {
  if (text.starts_with(';'))
    return text.substr(1);
  if (text.starts_with(kUpperZhe) || text.starts_with(kLowerZhe))
    return text.substr(kUpperZhe.size());
  return text;
}

std::string_view WithoutEndSentinel(std::string_view text) {
  if (text.ends_with('?') || text.ends_with(','))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ExtractCardData(const std::string& Data) {
  return std::string(WithoutEndSentinel(WithoutStartSentinel(TrimBlanksAndControls(Data))));
}
