// Run-time basics: the Exception family and Format.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// Root of every error the system raises; carries the text shown to the user.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Silent exception: ends the current operation without an error display.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A failed class conversion ("Invalid class typecast").
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
  EInvalidCast();
};

// An operating-system call failed; ErrorCode holds the system's error number.
class EOSError : public Exception {
 public:
  EOSError(std::string message, std::uint32_t errorCode);
  std::uint32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  std::uint32_t FErrorCode;
};

class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

class EVariantError : public Exception {
 public:
  using Exception::Exception;
};

// A variant whose value cannot be converted to the type asked for.
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};

// One argument of Format: text, signed or unsigned integer, or floating point.
using FormatArg = std::variant<std::string, std::int64_t, std::uint64_t, double>;

// printf-like formatting with the run time's rules: %s, %d, %u, %x, %f, %% and an optional
// width ("%5d", "%-10s"). An argument of the wrong kind or a missing one raises EConvertError.
std::string FormatList(std::string_view format, const FormatArg* args, std::size_t count);

namespace classes_detail {
inline FormatArg ToFormatArg(std::string_view v) {
  return std::string(v);
}
inline FormatArg ToFormatArg(const char* v) {
  return std::string(v);
}
inline FormatArg ToFormatArg(const std::string& v) {
  return v;
}
inline FormatArg ToFormatArg(double v) {
  return v;
}
template <typename T>
requires std::is_integral_v<T> FormatArg ToFormatArg(T v) {
  if constexpr (std::is_signed_v<T>)
    return static_cast<std::int64_t>(v);
  else
    return static_cast<std::uint64_t>(v);
}
}  // namespace classes_detail

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const FormatArg list[] = {classes_detail::ToFormatArg(args)..., FormatArg{}};
  return FormatList(format, list, sizeof...(Args));
}

// Text to integer with the run time's rules: optional blanks and sign, decimal or hexadecimal
// after "0x"/"$". The first form raises EConvertError, the second returns the default.
std::int32_t StrToInt(std::string_view text);
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue);
std::int64_t StrToInt64(std::string_view text);
bool TryStrToInt64(std::string_view text, std::int64_t& value);

std::string IntToStr(std::int64_t value);
std::string Trim(std::string_view text);
std::string UpperCase(std::string_view text);           // ASCII letters only, as the run time does
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive

// The system's message text for an operating-system error code, in English and with the
// trailing full stop removed ("The specified service does not exist as an installed service"
// for 1060). A code without a text of its own gets a text naming the code.
std::string SysErrorMessage(std::uint32_t errorCode);
