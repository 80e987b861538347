// The Windows event log on Linux: entries go to the systemd journal with the event source as
// SYSLOG_IDENTIFIER and a priority from the entry type (error 3, warning 4, information and
// success 6). For tests a capture backend keeps the entries in memory instead.
//
// An entry's message is its insertion strings, joined by line breaks; no message files exist
// here. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "Windows.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Opens an event source of this computer (serverName null or empty; another computer is
// refused with RPC_S_SERVER_UNAVAILABLE). Null on failure, GetLastError says why.
HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName);
// Writes one entry. FALSE with ERROR_INVALID_HANDLE for a handle that is not an open event
// source (null included), ERROR_INVALID_PARAMETER for strings missing while numStrings says
// there are some. Raw data is not kept.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, const WCHAR** strings, void* rawData);
// Closes an event source; FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL DeregisterEventSource(HANDLE eventLog);

// An entry as the capture backend keeps it.
struct TCapturedEvent {
  std::string Source;
  WORD Type = 0;
  WORD Category = 0;
  DWORD EventId = 0;
  std::string Message;
};

// Switches the process to the capture backend and clears what it held.
void CaptureEventLog();
// Switches back to the journal.
void UseJournalEventLog();
std::vector<TCapturedEvent> CapturedEvents();
void ClearCapturedEvents();
// The sources registered and deregistered while capturing, in order.
std::vector<std::string> CapturedRegistrations();
std::vector<std::string> CapturedDeregistrations();
// While capturing: the next RegisterEventSourceW fails with the error code.
void FailNextEventSourceRegistration(DWORD errorCode);
