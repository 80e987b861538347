/*
 * Holds the run time's exception constructors, a printf-like formatter, integer parsing, small
 * text helpers and the error-code message lookup. FormatList walks the format string once and
 * parses each specifier into a FormatSpec. It hands that spec and the next argument to FormatOne,
 * which chooses the rendering from the conversion letter and the argument's variant alternative,
 * then pads the result through Pad. StrToInt, StrToIntDef, TryStrToInt64 and StrToInt64 all go
 * through ParseInteger with the bounds of their result type and differ only in how a failure is
 * reported.
 */
#include "SysUtils.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

Exception::Exception(std::string message) : FMessage(std::move(message)) {}
Exception::~Exception() = default;

EInvalidCast::EInvalidCast() : Exception("Invalid class typecast") {}

EOSError::EOSError(std::string message, std::uint32_t errorCode)
    : Exception(std::move(message)), FErrorCode(errorCode) {}

namespace {

// A width or precision of -1 means the format gave none; conversion holds the letter already
// lowered.
struct FormatSpec {
  bool leftAlign = false;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Pads with spaces up to the width, on the right when left-aligned; text as long as the width or
// longer is never cut. Example: width 5 and "42" give "   42", or "42   " with "-".
std::string Pad(std::string text, const FormatSpec& spec) {
  if (spec.width < 0 || static_cast<std::size_t>(spec.width) <= text.size())
    return text;
  const std::string fill(static_cast<std::size_t>(spec.width) - text.size(), ' ');
  return spec.leftAlign ? text + fill : fill + text;
}

// The message quotes the whole format string, not only the failing specifier.
[[noreturn]] void BadFormat(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// Each letter accepts only certain variant alternatives; any other pairing, or an unknown letter,
// leaves the switch and raises. A number passed to %s therefore raises EConvertError.
std::string FormatOne(std::string_view format, const FormatSpec& spec, const FormatArg& arg) {
  char buffer[64];
  switch (spec.conversion) {
    case 's':
      if (const auto* text = std::get_if<std::string>(&arg)) {
        // A precision cuts the text before padding: "%.3s" with "abcdef" gives "abc".
        if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < text->size())
          return Pad(text->substr(0, static_cast<std::size_t>(spec.precision)), spec);
        return Pad(*text, spec);
      }
      break;
    case 'd':
      if (const auto* value = std::get_if<std::int64_t>(&arg))
        return Pad(std::to_string(*value), spec);
      // %d also takes an unsigned argument and prints it without a sign.
      if (const auto* value = std::get_if<std::uint64_t>(&arg))
        return Pad(std::to_string(*value), spec);
      break;
    case 'u':
      if (const auto* value = std::get_if<std::uint64_t>(&arg))
        return Pad(std::to_string(*value), spec);
      // A signed argument under %u is reduced to 32 bits: -1 prints 4294967295.
      if (const auto* value = std::get_if<std::int64_t>(&arg))
        return Pad(std::to_string(static_cast<std::uint32_t>(*value)), spec);
      break;
    case 'x':
      if (const auto* value = std::get_if<std::int64_t>(&arg)) {
        // Uppercase digits without a prefix; a negative value shows its 64-bit two's complement,
        // so -1 prints FFFFFFFFFFFFFFFF.
        std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(*value));
        return Pad(buffer, spec);
      }
      if (const auto* value = std::get_if<std::uint64_t>(&arg)) {
        std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(*value));
        return Pad(buffer, spec);
      }
      break;
    case 'f':
      if (const auto* value = std::get_if<double>(&arg)) {
        // Without a precision two decimals are used: 3.14159 gives "3.14".
        std::snprintf(buffer, sizeof buffer, "%.*f", spec.precision < 0 ? 2 : spec.precision,
                      *value);
        return Pad(buffer, spec);
      }
      break;
    default:
      break;
  }
  BadFormat(format);
}

}  // namespace

// Only the first count arguments are read; arguments left over after the last specifier are
// ignored without error.
std::string FormatList(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string result;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      result += format[i];
      continue;
    }
    // A "%" at the very end of the format raises.
    if (++i >= format.size())
      BadFormat(format);
    if (format[i] == '%') {
      result += '%';
      continue;
    }
    FormatSpec spec;
    if (format[i] == '-') {
      spec.leftAlign = true;
      ++i;
    }
    // Leaves the target untouched when no digit follows, so the width stays -1. After a "." the
    // precision is already 0, so "%.s" prints an empty string.
    auto readNumber = [&](int& into) {
      if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        into = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
          into = into * 10 + (format[i++] - '0');
      }
    };
    readNumber(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= format.size())
      BadFormat(format);
    // Lowering the letter makes "%D" or "%X" behave like "%d" or "%x".
    spec.conversion = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    // More specifiers than arguments raises EConvertError.
    if (next >= count)
      BadFormat(format);
    result += FormatOne(format, spec, args[next++]);
  }
  return result;
}

namespace {

// Parses the run time's integer syntax; false when the text is no integer in range.
bool ParseInteger(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  // Only spaces and tabs are skipped before the number. Trailing blanks or any other character
  // leave text that from_chars does not consume, so "12 " fails.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  int base = 10;
  // The hexadecimal markers come after the sign: "-$1F" gives -31.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const std::string_view digits = text.substr(i);
  // Text that is empty or holds only a sign or a marker ("", "-", "$", "0x") fails here.
  if (digits.empty())
    return false;
  std::uint64_t magnitude = 0;
  // Parsing into an unsigned value rejects a second sign and reports anything beyond 64 bits as an
  // error, and both make the parse fail.
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size())
    return false;
  if (base == 16 && !negative) {
    // Hexadecimal text may spell a negative number in two's complement of the target width.
    if (high == std::numeric_limits<std::int32_t>::max() && magnitude <= 0xFFFFFFFFull) {
      value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
      return true;
    }
    // For the 64-bit range every 64-bit hexadecimal value is accepted; "$FFFFFFFFFFFFFFFF" wraps
    // to -1.
    if (high == std::numeric_limits<std::int64_t>::max()) {
      value = static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(high) + 1)
      return false;
    // A magnitude of exactly high+1 maps straight to low, because negating 2^63 as a signed 64-bit
    // value would overflow. "-2147483648" reaches the 32-bit minimum this way.
    value = magnitude == static_cast<std::uint64_t>(high) + 1
                ? low
                : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(high))
      return false;
    value = static_cast<std::int64_t>(magnitude);
  }
  // The final check keeps every accepted value within [low, high].
  return value >= low && value <= high;
}

[[noreturn]] void NotAnInteger(std::string_view text) {
  // The message quotes the text as given, blanks included.
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
  std::int64_t value = 0;
  if (!ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), value))
    NotAnInteger(text);
  return static_cast<std::int32_t>(value);
}

// Every failure, including overflow, gives the default instead of an exception.
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue) {
  std::int64_t value = 0;
  if (!ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), value))
    return defaultValue;
  return static_cast<std::int32_t>(value);
}

bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  return ParseInteger(text, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), value);
}

std::int64_t StrToInt64(std::string_view text) {
  std::int64_t value = 0;
  if (!TryStrToInt64(text, value))
    NotAnInteger(text);
  return value;
}

std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}

// Every byte up to the space character, tab and line breaks included, is stripped at both ends;
// bytes of multi-byte UTF-8 characters are kept. Blank-only text gives "".
std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
    ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
    --end;
  return std::string(text.substr(begin, end - begin));
}

// Only a to z change; every other byte, including UTF-8 sequences, is copied as it is.
std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// Compares two uppercased copies, so texts of different length never match.
bool SameText(std::string_view a, std::string_view b) {
  return UpperCase(a) == UpperCase(b);
}

namespace {

struct TSystemMessage {
  std::uint32_t code;
  const char* text;
};

// The error codes the programs and the platform layers report, with the operating system's
// English wording.
constexpr TSystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully"},
    {1, "Incorrect function"},
    {2, "The system cannot find the file specified"},
    {3, "The system cannot find the path specified"},
    {4, "The system cannot open the file"},
    {5, "Access is denied"},
    {6, "The handle is invalid"},
    {8, "Not enough memory resources are available to process this command"},
    {13, "The data is invalid"},
    {29, "The system cannot write to the specified device"},
    {50, "The request is not supported"},
    {87, "The parameter is incorrect"},
    {120, "This function is not supported on this system"},
    {122, "The data area passed to a system call is too small"},
    {123, "The filename, directory name, or volume label syntax is incorrect"},
    {183, "Cannot create a file when that file already exists"},
    {1051,
     "A stop control has been sent to a service that other running services are dependent on"},
    {1052, "The requested control is not valid for this service"},
    {1053, "The service did not respond to the start or control request in a timely fashion"},
    {1054, "A thread could not be created for the service"},
    {1055, "The service database is locked"},
    {1056, "An instance of the service is already running"},
    {1057,
     "The account name is invalid or does not exist, or the password is invalid for the account "
     "name specified"},
    {1058,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it"},
    {1059, "Circular service dependency was specified"},
    {1060, "The specified service does not exist as an installed service"},
    {1061, "The service cannot accept control messages at this time"},
    {1062, "The service has not been started"},
    {1063, "The service process could not connect to the service controller"},
    {1064, "An exception occurred in the service when handling the control request"},
    {1065, "The database specified does not exist"},
    {1066, "The service has returned a service-specific error code"},
    {1067, "The process terminated unexpectedly"},
    {1068, "The dependency service or group failed to start"},
    {1069, "The service did not start due to a logon failure"},
    {1070, "After starting, the service hung in a start-pending state"},
    {1071, "The specified service database lock is invalid"},
    {1072, "The specified service has been marked for deletion"},
    {1073, "The specified service already exists"},
    {1075, "The dependency service does not exist or has been marked for deletion"},
    {1077, "No attempts to start the service have been made since the last boot"},
    {1078, "The name is already in use as either a service name or a service display name"},
    {1083,
     "The executable program that this service is configured to run in does not implement the "
     "service"},
    {1115, "A system shutdown is in progress"},
    {1400, "Invalid window handle"},
    {1444, "Invalid thread identifier"},
    {1722, "The RPC server is unavailable"},
};

}  // namespace

std::string SysErrorMessage(std::uint32_t errorCode) {
  // Linear search of the table. A code without an entry, such as 7, gives "Unknown error 7".
  for (const TSystemMessage& message : kSystemMessages) {
    if (message.code == errorCode)
      return message.text;
  }
  return "Unknown error " + std::to_string(errorCode);
}
