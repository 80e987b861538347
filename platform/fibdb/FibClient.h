// Internal part of the database layer: access to the Firebird client library (OO API), owning
// handles for its interfaces, status vectors turned into EFIBError, and the character set table
// used to carry text between the connection's character set and UTF-8.
// Only the sources of platform/fibdb include this header.
#pragma once

#include <firebird/Interface.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "FIB.h"
#include "Variants.h"

namespace fib_detail {

Firebird::IMaster* Master();
Firebird::IUtil* Util();
// The client library's dispatcher: routes a database name to the embedded engine or to a server.
Firebird::IProvider* Provider();

// The client library opens its shared files (lock table, monitoring area, trace) in an attach and
// in the last detach of a database, and there it repeats a file status query for as long as the
// calling thread's errno reads EINTR, whether the query failed or not. A system call that a signal
// interrupted earlier on the same thread leaves errno at EINTR (the main thread's event loop,
// woken by a stop signal, is one), and the attach or detach would then never return. Both start
// with errno cleared.
inline void ClearStaleErrno() {
  errno = 0;
}

// Owns one reference of a Firebird interface and releases (or disposes of) it when it goes away.
template <typename T>
class FbRef {
 public:
  FbRef() = default;
  explicit FbRef(T* object) : FObject(object) {}
  FbRef(const FbRef&) = delete;
  FbRef& operator=(const FbRef&) = delete;
  FbRef(FbRef&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
  FbRef& operator=(FbRef&& other) noexcept {
    if (this != &other) {
      Reset();
      FObject = std::exchange(other.FObject, nullptr);
    }
    return *this;
  }
  ~FbRef() { Reset(); }

  T* get() const { return FObject; }
  T* operator->() const { return FObject; }
  explicit operator bool() const { return FObject != nullptr; }
  // Gives up ownership, for calls that release the object themselves on success (commit,
  // detach, close, free).
  T* Release() { return std::exchange(FObject, nullptr); }
  void Reset(T* object = nullptr) {
    if (FObject != nullptr) {
      if constexpr (requires { FObject->release(); })
        FObject->release();
      else
        FObject->dispose();  // the builders are disposable, not reference counted
    }
    FObject = object;
  }

 private:
  T* FObject = nullptr;
};

// A status vector for one call sequence; disposes of itself.
class Status {
 public:
  Status() : FWrapper(Master()->getStatus()) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status() { FWrapper.dispose(); }

  Firebird::CheckStatusWrapper* operator&() { return &FWrapper; }
  bool Failed() const {
    return (const_cast<Firebird::CheckStatusWrapper&>(FWrapper).getState() &
            Firebird::IStatus::STATE_ERRORS) != 0;
  }
  Firebird::IStatus* Vector() { return &FWrapper; }
  void Clear() { FWrapper.init(); }

 private:
  Firebird::CheckStatusWrapper FWrapper;
};

// Character sets of Firebird by their identifier (RDB$CHARACTER_SETS).
constexpr unsigned csNone = 0;
constexpr unsigned csOctets = 1;
constexpr unsigned csAscii = 2;
constexpr unsigned csUnicodeFss = 3;
constexpr unsigned csUtf8 = 4;
constexpr unsigned csWin1251 = 52;

struct CharSetInfo {
  unsigned Id;
  const char* FirebirdName;
  const char* IconvName;  // nullptr: the bytes are UTF-8 already (or raw octets)
  unsigned BytesPerChar;
};

// The entry of a character set identifier, or nullptr when this layer does not know it.
const CharSetInfo* FindCharSet(unsigned id);
// The entry of a character set name as lc_ctype spells it (letter case ignored), or nullptr.
const CharSetInfo* FindCharSet(std::string_view firebirdName);

// Text of a character set to UTF-8 and back. OCTETS and the UTF-8 sets pass unchanged; text that
// the target cannot hold raises EFIBClientError.
std::string ToUtf8(std::string_view bytes, unsigned charSetId);
std::string FromUtf8(std::string_view text, unsigned charSetId);
bool IsValidUtf8(std::string_view text);

// The status vector's error as an exception: the client library's text of every entry (one line
// each), made UTF-8 (text that is not UTF-8 is taken to be in the connection's character set),
// with the SQL code and the error codes.
EFIBError MakeError(Firebird::IStatus* status, unsigned connectionCharSet);

// Days since 1899-12-30 and the fraction of the day, to and from Firebird's date and time.
TDateTime FromIscTimestamp(ISC_DATE date, ISC_TIME time);
void ToIscTimestamp(TDateTime value, ISC_DATE& date, ISC_TIME& time);
// A time of day alone: the fraction of a day.
TDateTime FromIscTime(ISC_TIME time);

}  // namespace fib_detail

#include "pFIBDatabase.h"

// The live connection of a TpFIBDatabase.
struct TpFIBDatabase::Attachment {
  fib_detail::FbRef<Firebird::IAttachment> Handle;
  unsigned Dialect = 3;
  // The connection's character set; text of character set NONE is read and written in it.
  unsigned CharSet = fib_detail::csWin1251;
  std::uint64_t Generation = 0;
};
