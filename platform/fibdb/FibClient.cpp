#include "FibClient.h"

#include <ibase.h>
#include <iconv.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fib_detail {

namespace {

// The client library shuts its client down from an exit handler of its own, registered when the
// library was loaded; the embedded engine, detaching there, would spin in the same way as an
// attach or detach does (see ClearStaleErrno) when the program ends through exit() with a stale
// EINTR, as it does when a library ends it from inside the message loop. This handler is
// registered after the library's, so it runs first: errno cleared right before the shutdown,
// which leaves the library's own handler nothing to do. It is registered while the program
// starts, before the application's: at exit the components let go of their databases first.
void ShutDownClientAtExit() {
  ClearStaleErrno();
  fb_shutdown(0, fb_shutrsn_exit_called);
}

[[maybe_unused]] const bool gClientShutdownRegistered = [] {
  std::atexit(ShutDownClientAtExit);
  return true;
}();

}  // namespace

Firebird::IMaster* Master() {
  static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() {
  return Master()->getUtilInterface();
}

Firebird::IProvider* Provider() {
  // One reference for the life of the process; the client library shuts itself down at exit.
  static Firebird::IProvider* const provider = Master()->getDispatcher();
  return provider;
}

namespace {

constexpr CharSetInfo kCharSets[] = {
    {0, "NONE", nullptr, 1},
    {1, "OCTETS", nullptr, 1},
    {2, "ASCII", nullptr, 1},
    {3, "UNICODE_FSS", nullptr, 3},
    {4, "UTF8", nullptr, 4},
    {5, "SJIS_0208", "SHIFT_JIS", 2},
    {6, "EUCJ_0208", "EUC-JP", 2},
    {9, "DOS737", "CP737", 1},
    {10, "DOS437", "CP437", 1},
    {11, "DOS850", "CP850", 1},
    {12, "DOS865", "CP865", 1},
    {13, "DOS860", "CP860", 1},
    {14, "DOS863", "CP863", 1},
    {15, "DOS775", "CP775", 1},
    {16, "DOS858", "CP858", 1},
    {17, "DOS862", "CP862", 1},
    {18, "DOS864", "CP864", 1},
    {21, "ISO8859_1", "ISO-8859-1", 1},
    {22, "ISO8859_2", "ISO-8859-2", 1},
    {23, "ISO8859_3", "ISO-8859-3", 1},
    {34, "ISO8859_4", "ISO-8859-4", 1},
    {35, "ISO8859_5", "ISO-8859-5", 1},
    {36, "ISO8859_6", "ISO-8859-6", 1},
    {37, "ISO8859_7", "ISO-8859-7", 1},
    {38, "ISO8859_8", "ISO-8859-8", 1},
    {39, "ISO8859_9", "ISO-8859-9", 1},
    {40, "ISO8859_13", "ISO-8859-13", 1},
    {44, "KSC_5601", "EUC-KR", 2},
    {45, "DOS852", "CP852", 1},
    {46, "DOS857", "CP857", 1},
    {47, "DOS861", "CP861", 1},
    {48, "DOS866", "CP866", 1},
    {49, "DOS869", "CP869", 1},
    {51, "WIN1250", "CP1250", 1},
    {52, "WIN1251", "CP1251", 1},
    {53, "WIN1252", "CP1252", 1},
    {54, "WIN1253", "CP1253", 1},
    {55, "WIN1254", "CP1254", 1},
    {56, "BIG_5", "BIG5", 2},
    {57, "GB_2312", "GB2312", 2},
    {58, "WIN1255", "CP1255", 1},
    {59, "WIN1256", "CP1256", 1},
    {60, "WIN1257", "CP1257", 1},
    {63, "KOI8R", "KOI8-R", 1},
    {64, "KOI8U", "KOI8-U", 1},
    {65, "WIN1258", "CP1258", 1},
    {66, "TIS620", "TIS-620", 1},
    {67, "GBK", "GBK", 2},
    {68, "CP943C", "CP932", 2},
    {69, "GB18030", "GB18030", 4},
};

// Conversion descriptors kept for reuse, per pair of character sets. glibc unloads a character
// set's conversion module once no descriptor uses it, and loads it again, opening files, at the
// next iconv_open; a process out of file handles then cannot convert text at all and every
// statement fails with a conversion error instead of what really went wrong. Kept descriptors
// keep their modules loaded, so converting needs no file once a pair has been used.
class ConverterCache {
 public:
  // A descriptor from "from" to "to" in its initial state; Return gives it back.
  iconv_t Take(const char* from, const char* to) {
    {
      std::lock_guard lock(FLock);
      auto& idle = FIdle[Key(from, to)];
      if (!idle.empty()) {
        const iconv_t cd = idle.back();
        idle.pop_back();
        return cd;
      }
    }
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
      throw EFIBClientError(
          Format("Cannot convert text from %s to %s: %s", from, to, ConversionFailure(errno)));
    return cd;
  }
  void Return(const char* from, const char* to, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard lock(FLock);
    auto& idle = FIdle[Key(from, to)];
    if (idle.size() < kKeptPerPair)
      idle.push_back(cd);
    else
      iconv_close(cd);
  }

 private:
  static constexpr std::size_t kKeptPerPair = 8;
  static std::string Key(const char* from, const char* to) { return std::string(from) + '\n' + to; }
  // Why iconv_open failed. glibc reports a conversion module it cannot load as EINVAL, the same
  // as an unknown character set; a process out of file handles is the usual cause then.
  static std::string ConversionFailure(int error) {
    if (error == EINVAL) {
      const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (probe < 0 && (errno == EMFILE || errno == ENFILE))
        return std::strerror(errno);
      if (probe >= 0)
        ::close(probe);
      return "the conversion is not available";
    }
    return std::strerror(error);
  }

  // FLock guards FIdle; every thread that converts text takes it.
  std::mutex FLock;
  std::map<std::string, std::vector<iconv_t>> FIdle;
};

ConverterCache& Converters() {
  // Lives to the end of the process: statements may convert text until then.
  static ConverterCache* const cache = new ConverterCache;
  return *cache;
}

// A descriptor taken from the cache for one conversion.
class Converter {
 public:
  Converter(const char* from, const char* to)
      : FFrom(from), FTo(to), FCd(Converters().Take(from, to)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { Converters().Return(FFrom, FTo, FCd); }
  iconv_t Get() const { return FCd; }

 private:
  const char* FFrom;
  const char* FTo;
  iconv_t FCd;
};

std::string Convert(std::string_view input, const char* from, const char* to) {
  const Converter converter(from, to);
  const iconv_t cd = converter.Get();
  std::string output(input.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  char* out = output.data();
  std::size_t outLeft = output.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1))
      continue;
    if (errno == E2BIG) {
      const std::size_t used = output.size() - outLeft;
      output.resize(output.size() * 2);
      out = output.data() + used;
      outLeft = output.size() - used;
      continue;
    }
    throw EFIBClientError(
        Format("Cannot transliterate character between character sets %s and %s", from, to));
  }
  output.resize(output.size() - outLeft);
  return output;
}

const CharSetInfo& RequireCharSet(unsigned id) {
  const CharSetInfo* info = FindCharSet(id);
  if (info == nullptr)
    throw EFIBClientError(Format("Character set %u is not supported", id));
  return *info;
}

}  // namespace

const CharSetInfo* FindCharSet(unsigned id) {
  for (const CharSetInfo& info : kCharSets)
    if (info.Id == id)
      return &info;
  return nullptr;
}

const CharSetInfo* FindCharSet(std::string_view firebirdName) {
  for (const CharSetInfo& info : kCharSets)
    if (SameText(info.FirebirdName, firebirdName))
      return &info;
  return nullptr;
}

std::string ToUtf8(std::string_view bytes, unsigned charSetId) {
  const CharSetInfo& info = RequireCharSet(charSetId);
  if (info.IconvName == nullptr)
    return std::string(bytes);
  return Convert(bytes, info.IconvName, "UTF-8");
}

std::string FromUtf8(std::string_view text, unsigned charSetId) {
  const CharSetInfo& info = RequireCharSet(charSetId);
  if (info.IconvName == nullptr)
    return std::string(text);
  return Convert(text, "UTF-8", info.IconvName);
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80)
      length = 1;
    else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2)
      length = 2;
    else if ((lead & 0xF0) == 0xE0)
      length = 3;
    else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4)
      length = 4;
    else
      return false;
    if (i + length > text.size())
      return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    i += length;
  }
  return true;
}

EFIBError MakeError(Firebird::IStatus* status, unsigned connectionCharSet) {
  std::vector<char> buffer(4096);
  Util()->formatStatus(buffer.data(), static_cast<unsigned>(buffer.size()), status);
  std::string text(buffer.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (!IsValidUtf8(text)) {
    try {
      text = ToUtf8(text, connectionCharSet == csNone ? csWin1251 : connectionCharSet);
    } catch (const EFIBClientError&) {
      // Keep the client library's bytes: an error text is better shown garbled than lost.
    }
  }

  const intptr_t* vector = status->getErrors();
  std::vector<std::intptr_t> codes;
  for (const intptr_t* p = vector; p != nullptr && *p != isc_arg_end;) {
    const intptr_t kind = *p++;
    const intptr_t value = *p++;
    if (kind == isc_arg_gds)
      codes.push_back(value);
    else if (kind == isc_arg_cstring)
      ++p;  // a counted string takes a length and a pointer
  }
  const int sqlCode = vector != nullptr ? static_cast<int>(isc_sqlcode(vector)) : 0;
  return EFIBError(std::move(text), sqlCode, std::move(codes));
}

namespace {
constexpr int kIscDateOf18991230 = 15018;  // Firebird counts days from 1858-11-17
constexpr double kTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;
}  // namespace

TDateTime FromIscTimestamp(ISC_DATE date, ISC_TIME time) {
  const double days = static_cast<double>(date) - kIscDateOf18991230;
  const double fraction = static_cast<double>(time) / kTimeUnitsPerDay;
  // Before 1899-12-30 the class library counts the time of day away from zero as well.
  return TDateTime{days < 0 ? days - fraction : days + fraction};
}

TDateTime FromIscTime(ISC_TIME time) {
  return TDateTime{static_cast<double>(time) / kTimeUnitsPerDay};
}

void ToIscTimestamp(TDateTime value, ISC_DATE& date, ISC_TIME& time) {
  double days = std::trunc(value.Value);
  auto units =
      static_cast<std::int64_t>(std::llround(std::fabs(value.Value - days) * kTimeUnitsPerDay));
  if (units >= static_cast<std::int64_t>(kTimeUnitsPerDay)) {
    units = 0;
    days += value.Value < 0 ? -1 : 1;
  }
  date = static_cast<ISC_DATE>(days) + kIscDateOf18991230;
  time = static_cast<ISC_TIME>(units);
}

}  // namespace fib_detail
