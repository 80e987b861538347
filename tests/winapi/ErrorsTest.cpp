/*
 * Checks four things: that the last error code is kept per thread, that GetCurrentThreadId matches
 * the number TThread reports, the two forms of system error text, and UTF-8/UTF-16 conversion. The
 * conversion tests cover characters outside the basic plane, embedded NULs and malformed input.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "SysUtils.h"
#include "Thread.h"
#include "Windows.h"

namespace {

TEST(LastErrorTest, EachThreadKeepsItsOwn) {
  // A new std::thread starts with ERROR_SUCCESS, not with the creating thread's code. The other
  // thread's SetLastError leaves this thread's value at ERROR_ACCESS_DENIED.
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenOnOtherThread = 1;
  std::thread other([&] {
    seenOnOtherThread = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  });
  // The join orders the other thread's write of seenOnOtherThread before the reads below.
  other.join();
  EXPECT_EQ(seenOnOtherThread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

class IdentifyingThread : public TThread {
 public:
  // Execute runs on the new thread once Start is called. WaitFor returns only after Execute has
  // ended, so Seen is complete when it is read.
  IdentifyingThread() : TThread(true) {}
  DWORD Seen = 0;

 protected:
  void Execute() override { Seen = GetCurrentThreadId(); }
};

TEST(CurrentThreadIdTest, IsTheNumberTheThreadClassReports) {
  TThreadPtr<IdentifyingThread> thread = TThread::Create<IdentifyingThread>();
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(thread->Seen, thread->ThreadID());
  // Seen must differ from the test thread's own id, so the match above cannot come from Execute
  // running on the calling thread.
  EXPECT_NE(thread->Seen, GetCurrentThreadId());
}

struct TTextCase {
  DWORD code;
  const char* text;
};

TEST(SystemErrorTextTest, WordsCodesAsWindowsDoesWithFullStopAndLineEnd) {
  const TTextCase cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {1052, "The requested control is not valid for this service.\r\n"},
      {1056, "An instance of the service is already running.\r\n"},
      {1060, "The specified service does not exist as an installed service.\r\n"},
      {1061, "The service cannot accept control messages at this time.\r\n"},
      {1062, "The service has not been started.\r\n"},
      {1063, "The service process could not connect to the service controller.\r\n"},
      {1072, "The specified service has been marked for deletion.\r\n"},
      {1073, "The specified service already exists.\r\n"},
      {1444, "Invalid thread identifier.\r\n"},
  };
  // SystemErrorText keeps the full stop and the trailing "\r\n". SysErrorMessage, checked below,
  // drops both.
  for (const TTextCase& c : cases)
    EXPECT_EQ(SystemErrorText(c.code), c.text) << "code " << c.code;
}

TEST(SystemErrorTextTest, UnknownCodeGetsATextNamingIt) {
  // A code with no known text still gets a text, built from its decimal number.
  EXPECT_EQ(SystemErrorText(987654), "Unknown error 987654.\r\n");
  EXPECT_EQ(SysErrorMessage(987654), "Unknown error 987654");
}

TEST(SystemErrorTextTest, ClassLibraryTextHasNoTrailingFullStopOrLineEnd) {
  EXPECT_EQ(SysErrorMessage(1060), "The specified service does not exist as an installed service");
  EXPECT_EQ(SysErrorMessage(5), "Access is denied");
}

struct TUtfCase {
  std::string utf8;
  std::u16string utf16;
};

TEST(UtfTest, RoundTripsEveryPlane) {
  const TUtfCase cases[] = {
      {"", u""},
      {"KVService", u"KVService"},
      {"Сервис упал", u"Сервис упал"},
      {"€ and 𝄞", u"€ and 𝄞"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const TUtfCase& c : cases) {
    EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(UtfTest, MalformedInputBecomesReplacementCharacters) {
  // The expected counts show that each undecodable byte becomes its own U+FFFD, not one U+FFFD per
  // bad sequence. For example, two bytes that are cut short give two replacements.
  EXPECT_EQ(Utf16("a\xFF"
                  "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf16("\xE2\x82"), u"\uFFFD\uFFFD");            // cut short
  EXPECT_EQ(Utf16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(Utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  // A lone surrogate half in UTF-16 becomes U+FFFD, shown as its three UTF-8 bytes, and the
  // characters around it are kept.
  EXPECT_EQ(Utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8(std::u16string{char16_t{0xDC00}, u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace
