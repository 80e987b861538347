// Text conversion between UTF-8 and the connection's character set while the process has no
// file handle left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "FibClient.h"
#include "FirebirdTestSupport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

namespace {

using fib_detail::FromUtf8;
using fib_detail::ToUtf8;

constexpr unsigned kWin1251 = 52;
constexpr unsigned kWin1252 = 53;
constexpr unsigned kKoi8r = 63;
constexpr unsigned kDos866 = 48;
constexpr unsigned kIso8859_7 = 37;

// While it lives, every file handle the process may open is taken.
class FileHandlesExhausted {
 public:
  FileHandlesExhausted() {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    // A low limit keeps the number of handles to take small.
    rlimit low = FSaved;
    low.rlim_cur = std::min<rlim_t>(FSaved.rlim_cur, HighestOpen() + 16);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        break;
      FTaken.push_back(fd);
    }
  }
  FileHandlesExhausted(const FileHandlesExhausted&) = delete;
  FileHandlesExhausted& operator=(const FileHandlesExhausted&) = delete;
  ~FileHandlesExhausted() {
    for (const int fd : FTaken)
      ::close(fd);
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  bool NoneLeft() const { return ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE; }

 private:
  static rlim_t HighestOpen() {
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0)
        highest = fd;
    return static_cast<rlim_t>(highest) + 1;
  }
  rlimit FSaved{};
  std::vector<int> FTaken;
};

const std::string kName = "Иванова Анна Сергеевна";

// The sanitizers check an exception's type once, with a file handle of their own: they see a
// conversion failure here first, while handles are left.
void SeeAConversionFailure() {
  try {
    FromUtf8(kName, kWin1252);
  } catch (const EFIBClientError& e) {
    EXPECT_EQ(e.Message(),
              "Cannot transliterate character between character sets UTF-8 and CP1252");
  }
}

// glibc unloads a conversion module nobody uses once other conversions come and go, and must
// open files to load it again. Conversions used before keep working without any file handle.
TEST(CharSetTest, UsedConversionsNeedNoFileHandle) {
  SeeAConversionFailure();
  for (int round = 0; round < 4; ++round) {
    for (const unsigned id : {kWin1251, kKoi8r, kDos866})
      ASSERT_EQ(ToUtf8(FromUtf8(kName, id), id), kName) << id;
    ASSERT_EQ(ToUtf8(FromUtf8("1001", kWin1252), kWin1252), "1001");
  }
  const std::string win1251 = FromUtf8(kName, kWin1251);

  const FileHandlesExhausted exhausted;
  ASSERT_TRUE(exhausted.NoneLeft());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(FromUtf8(kName, kWin1251), win1251);
    EXPECT_EQ(ToUtf8(win1251, kWin1251), kName);
    EXPECT_EQ(FromUtf8("1001", kKoi8r), "1001");
    EXPECT_EQ(ToUtf8("1001", kDos866), "1001");
  }
}

// A conversion that cannot be made for want of file handles says so.
TEST(CharSetTest, AConversionThatCannotBeLoadedNamesTheCause) {
  // The sanitizers check an exception's type once, with a file handle of their own: they see
  // this kind of failure here first.
  try {
    FromUtf8(kName, kWin1252);
  } catch (const EFIBClientError& e) {
    ASSERT_EQ(e.Message(),
              "Cannot transliterate character between character sets UTF-8 and CP1252");
  }
  std::exception_ptr failure;
  {
    const FileHandlesExhausted exhausted;
    ASSERT_TRUE(exhausted.NoneLeft());
    try {
      FromUtf8("1001", kIso8859_7);
    } catch (const EFIBClientError&) {
      failure = std::current_exception();
    }
  }
  // Looked at once handles are back: the sanitizers' own checks may need one.
  ASSERT_TRUE(failure) << "converted without a file handle for the conversion module";
  try {
    std::rethrow_exception(failure);
  } catch (const EFIBClientError& e) {
    EXPECT_EQ(e.Message(), "Cannot convert text from UTF-8 to ISO-8859-7: Too many open files");
  }
}

// The guest lookup on an open attachment goes on while the process is out of file handles.
TEST(CharSetTest, ALookupOnAnOpenAttachmentNeedsNoFileHandle) {
  SeeAConversionFailure();
  testsupport::TestDatabaseCopy copy;
  testsupport::EmbeddedReadQuery lookupQuery(
      copy, "select NAME from RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
  TpFIBQuery* query = lookupQuery.Query;
  lookupQuery.Database->Open();
  const auto lookup = [&] {
    query->ParamByName("CARDDATA").SetAsString(testsupport::kCardVip);
    query->ExecQuery();
    const std::string name = query->Eof() ? "" : query->FieldByName("NAME").AsString();
    query->Close();
    return name;
  };
  // Other character sets come and go meanwhile, as other attachments' texts do.
  for (const unsigned id : {kWin1252, kKoi8r, kDos866, kWin1252, kKoi8r})
    FromUtf8("x", id);
  ASSERT_EQ(lookup(), kName);
  for (const unsigned id : {kWin1252, kKoi8r, kDos866, kWin1252, kKoi8r})
    FromUtf8("x", id);

  const FileHandlesExhausted exhausted;
  ASSERT_TRUE(exhausted.NoneLeft());
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(lookup(), kName);
}

}  // namespace
