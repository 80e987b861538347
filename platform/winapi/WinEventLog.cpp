#include "WinEventLog.h"

#include <systemd/sd-journal.h>

#include <memory>
#include <mutex>
#include <set>

namespace {

// An open event source.
struct TEventSource {
  std::string Name;
};

// Handles, capture switch and captured entries. FLock guards every member; any thread.
class TEventLog {
 public:
  HANDLE Register(std::string source) {
    std::lock_guard lock(FLock);
    if (FCapturing) {
      if (FFailNextRegistration != ERROR_SUCCESS) {
        SetLastError(FFailNextRegistration);
        FFailNextRegistration = ERROR_SUCCESS;
        return nullptr;
      }
      FRegistrations.push_back(source);
    }
    auto* handle = new TEventSource{std::move(source)};
    FSources.insert(handle);
    return handle;
  }

  bool Deregister(HANDLE handle) {
    std::lock_guard lock(FLock);
    auto* source = static_cast<TEventSource*>(handle);
    if (FSources.erase(source) == 0)
      return false;
    if (FCapturing)
      FDeregistrations.push_back(source->Name);
    delete source;
    return true;
  }

  // The source name of an open handle; false for anything else.
  bool SourceOf(HANDLE handle, std::string& name) {
    std::lock_guard lock(FLock);
    auto* source = static_cast<TEventSource*>(handle);
    if (!FSources.contains(source))
      return false;
    name = source->Name;
    return true;
  }

  // Keeps the entry when capturing; false when it goes to the journal.
  bool Capture(const TCapturedEvent& event) {
    std::lock_guard lock(FLock);
    if (!FCapturing)
      return false;
    FEvents.push_back(event);
    return true;
  }

  void SetCapturing(bool capturing) {
    std::lock_guard lock(FLock);
    FCapturing = capturing;
    FEvents.clear();
    FRegistrations.clear();
    FDeregistrations.clear();
    FFailNextRegistration = ERROR_SUCCESS;
  }

  std::vector<TCapturedEvent> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  void ClearEvents() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }
  std::vector<std::string> Registrations() {
    std::lock_guard lock(FLock);
    return FRegistrations;
  }
  std::vector<std::string> Deregistrations() {
    std::lock_guard lock(FLock);
    return FDeregistrations;
  }
  void FailNextRegistration(DWORD code) {
    std::lock_guard lock(FLock);
    FFailNextRegistration = code;
  }

 private:
  std::mutex FLock;
  std::set<TEventSource*> FSources;
  bool FCapturing = false;
  std::vector<TCapturedEvent> FEvents;
  std::vector<std::string> FRegistrations;
  std::vector<std::string> FDeregistrations;
  DWORD FFailNextRegistration = ERROR_SUCCESS;
};

TEventLog& EventLog() {
  // Never destroyed: loggers of static objects may write after every other static is gone.
  static auto* log = new TEventLog;
  return *log;
}

// The syslog priority of an entry type.
int PriorityOf(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return 3;  // LOG_ERR
    case EVENTLOG_WARNING_TYPE:
      return 4;  // LOG_WARNING
    default:
      return 6;  // LOG_INFO
  }
}

bool WriteToJournal(const TCapturedEvent& event) {
  // Every value goes through "%s" or a number: nothing of the message is read as a format.
  const int result = sd_journal_send(
      "MESSAGE=%s", event.Message.c_str(), "SYSLOG_IDENTIFIER=%s", event.Source.c_str(),
      "PRIORITY=%d", PriorityOf(event.Type), "EVENT_ID=%u", static_cast<unsigned>(event.EventId),
      "EVENT_CATEGORY=%u", static_cast<unsigned>(event.Category), nullptr);
  return result >= 0;
}

}  // namespace

HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName) {
  if (serverName != nullptr && *serverName != u'\0') {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (sourceName == nullptr || *sourceName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return EventLog().Register(Utf8(sourceName));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* /*userSid*/,
                  WORD numStrings, DWORD /*dataSize*/, const WCHAR** strings, void* /*rawData*/) {
  TCapturedEvent event{{}, type, category, eventId, {}};
  if (!EventLog().SourceOf(eventLog, event.Source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (numStrings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (i > 0)
      event.Message += '\n';
    event.Message += Utf8(strings[i]);
  }
  if (EventLog().Capture(event))
    return 1;
  if (!WriteToJournal(event)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (!EventLog().Deregister(eventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

void CaptureEventLog() {
  EventLog().SetCapturing(true);
}

void UseJournalEventLog() {
  EventLog().SetCapturing(false);
}

std::vector<TCapturedEvent> CapturedEvents() {
  return EventLog().Events();
}

void ClearCapturedEvents() {
  EventLog().ClearEvents();
}

std::vector<std::string> CapturedRegistrations() {
  return EventLog().Registrations();
}

std::vector<std::string> CapturedDeregistrations() {
  return EventLog().Deregistrations();
}

void FailNextEventSourceRegistration(DWORD errorCode) {
  EventLog().FailNextRegistration(errorCode);
}
