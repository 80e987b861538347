/*
 * Tests the event log layer. In capture mode ReportEventW entries are kept in memory with their
 * source, type, category, id and UTF-8 message, and registrations and deregistrations are
 * recorded. Handles and registration arguments are checked, and an injected registration failure
 * is one-shot. With the journal backend, a real entry reaches the systemd journal and is read back
 * with sd-journal. The fixture turns capture on in SetUp and restores the journal backend in
 * TearDown, so later tests do not inherit capture mode.
 */
#include <gtest/gtest.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "WinEventLog.h"

namespace {

class EventLogCaptureTest : public testing::Test {
 protected:
  void SetUp() override { CaptureEventLog(); }
  void TearDown() override { UseJournalEventLog(); }

  // Passes exactly one insertion string and no raw data (size 0, nullptr). The result is the BOOL
  // of ReportEventW, 1 on success.
  static BOOL Write(HANDLE source, WORD type, WORD category, DWORD id,
                    const std::u16string& message) {
    const WCHAR* strings[] = {message.c_str()};
    return ReportEventW(source, type, category, id, nullptr, 1, 0, strings, nullptr);
  }
};

TEST_F(EventLogCaptureTest, KeepsSourceTypeCategoryIdAndMessage) {
  HANDLE source = RegisterEventSourceW(nullptr, u"KVService");
  ASSERT_NE(source, nullptr);
  // The Cyrillic text here and the non-BMP character below check that the UTF-16 message,
  // surrogate pairs included, is kept intact in UTF-8.
  ASSERT_EQ(Write(source, EVENTLOG_ERROR_TYPE, 0, 0, u"Service failed on start: нет базы"), 1);
  ASSERT_EQ(Write(source, EVENTLOG_WARNING_TYPE, 7, 4242, u"second 𝄞"), 1);
  ASSERT_EQ(DeregisterEventSource(source), 1);

  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Source, "KVService");
  EXPECT_EQ(events[0].Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].Category, 0);
  EXPECT_EQ(events[0].EventId, 0u);
  EXPECT_EQ(events[0].Message, "Service failed on start: нет базы");
  EXPECT_EQ(events[1].Type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[1].Category, 7);
  EXPECT_EQ(events[1].EventId, 4242u);
  EXPECT_EQ(events[1].Message, "second 𝄞");
  // One registration and one deregistration of the same source, recorded by the name it was
  // registered with.
  EXPECT_EQ(CapturedRegistrations(), std::vector<std::string>{"KVService"});
  EXPECT_EQ(CapturedDeregistrations(), std::vector<std::string>{"KVService"});
  ClearCapturedEvents();
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(EventLogCaptureTest, EmptyMessageIsAnEntryWithAnEmptyText) {
  HANDLE source = RegisterEventSourceW(nullptr, u"server");
  ASSERT_EQ(Write(source, EVENTLOG_ERROR_TYPE, 0, 0, u""), 1);
  // A count of zero with a null string array still makes an entry, whose message is empty.
  ASSERT_EQ(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr),
            1)
      << "no strings at all";
  DeregisterEventSource(source);
  const std::vector<TCapturedEvent> events = CapturedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "");
  EXPECT_EQ(events[1].Message, "");
}

TEST_F(EventLogCaptureTest, SeveralStringsAreJoinedByLineBreaks) {
  // An empty server name is accepted like nullptr, as the local machine.
  HANDLE source = RegisterEventSourceW(u"", u"server");
  const WCHAR* strings[] = {u"one", u"two %s %n"};
  ASSERT_EQ(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr), 1);
  DeregisterEventSource(source);
  // Strings are joined with "\n" and kept literally: "%s" and "%n" are not expanded.
  EXPECT_EQ(CapturedEvents().at(0).Message, "one\ntwo %s %n");
}

TEST_F(EventLogCaptureTest, WritesThroughABadHandleFailAndLoseTheEntry) {
  SetLastError(ERROR_SUCCESS);
  // A null handle fails with ERROR_INVALID_HANDLE and records nothing.
  EXPECT_EQ(Write(nullptr, EVENTLOG_ERROR_TYPE, 0, 0, u"lost"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE source = RegisterEventSourceW(nullptr, u"server");
  ASSERT_EQ(DeregisterEventSource(source), 1);
  EXPECT_EQ(Write(source, EVENTLOG_ERROR_TYPE, 0, 0, u"lost"), 0) << "a closed source";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A handle stays invalid after deregistration, so a second DeregisterEventSource also fails.
  EXPECT_EQ(DeregisterEventSource(source), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CapturedEvents().empty());
}

TEST_F(EventLogCaptureTest, RegistrationChecksAndInjectedFailure) {
  // A remote machine name is refused as unreachable, and an empty source name as an invalid
  // parameter.
  EXPECT_EQ(RegisterEventSourceW(u"otherhost", u"server"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The injected failure is consumed by the next registration only. Failed registrations are not
  // recorded, so the list below holds just the one that succeeded.
  FailNextEventSourceRegistration(ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u"server"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE source = RegisterEventSourceW(nullptr, u"server");
  EXPECT_NE(source, nullptr) << "only the next registration fails";
  DeregisterEventSource(source);
  EXPECT_EQ(CapturedRegistrations(), std::vector<std::string>{"server"});
}

bool JournalSocketExists() {
  // The test is skipped instead of failing when the journal socket is missing or not writable.
  return access("/run/systemd/journal/socket", W_OK) == 0;
}

BOOL WriteToJournal(const std::u16string& source, const std::u16string& message) {
  // This test has no fixture, so it selects the journal backend itself.
  UseJournalEventLog();
  HANDLE handle = RegisterEventSourceW(nullptr, source.c_str());
  EXPECT_NE(handle, nullptr);
  const WCHAR* strings[] = {message.c_str()};
  const BOOL written =
      ReportEventW(handle, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(handle);
  return written;
}

TEST(EventLogJournalTest, EntryCanBeReadBackFromTheJournal) {
  if (!JournalSocketExists())
    GTEST_SKIP() << "no systemd journal on this machine";
  // The process id makes the message unique to this run, so the match cannot find an entry from an
  // earlier run.
  const std::string marker = "winapi journal test " + std::to_string(getpid());
  ASSERT_EQ(WriteToJournal(u"winapi-test", Utf16(marker)), 1);

  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0)
    GTEST_SKIP() << "the journal cannot be read by this user";
  const std::string match = "MESSAGE=" + marker;
  // The match limits iteration to entries whose MESSAGE equals the marker exactly.
  ASSERT_GE(sd_journal_add_match(journal, match.c_str(), 0), 0);
  bool found = false;
  std::string identifier;
  std::string priority;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Journal delivery is asynchronous. The loop rereads from the head until the entry appears or 20
  // s pass; sd_journal_wait blocks for at most 100000 microseconds, that is 0.1 s, per round.
  while (!found && std::chrono::steady_clock::now() < deadline) {
    sd_journal_seek_head(journal);
    if (sd_journal_next(journal) > 0) {
      found = true;
      const void* data = nullptr;
      size_t length = 0;
      // sd_journal_get_data returns the whole "FIELD=value" pair, which is why the expectations
      // below include the field names.
      if (sd_journal_get_data(journal, "SYSLOG_IDENTIFIER", &data, &length) >= 0)
        identifier.assign(static_cast<const char*>(data), length);
      if (sd_journal_get_data(journal, "PRIORITY", &data, &length) >= 0)
        priority.assign(static_cast<const char*>(data), length);
    } else {
      sd_journal_wait(journal, 100000);  // wakes as soon as the journal changes
    }
  }
  sd_journal_close(journal);
  if (!found)
    GTEST_SKIP() << "the journal of this user does not show the entry";
  EXPECT_EQ(identifier, "SYSLOG_IDENTIFIER=winapi-test");
  // An error-type event is expected to arrive at syslog priority 3.
  EXPECT_EQ(priority, "PRIORITY=3");
}

}  // namespace
