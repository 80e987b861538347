/*
 * Implements an in-memory service control manager that serves as a backend, plus the testing
 * functions that drive it. A single never-destroyed TInProcessManager holds installed records, the
 * dispatcher's table, per-service runs and status reports under one mutex, and one condition
 * variable wakes every waiter on each change. RunDispatcher keeps the calling thread in a loop
 * that runs queued control handlers until an end is requested or every started service has
 * stopped. StartService runs each service main on its own thread, and ControlService queues a
 * request for the dispatcher's thread and waits until it is done. Status reports reach FReports
 * through the handles RegisterHandler gives out, and ControlService checks the latest report
 * before passing a code on.
 */
#include "WinSvcTesting.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "SysUtils.h"
#include "WinSvcBackend.h"

namespace {

using winsvc_detail::TTableEntry;
using winsvc_testing::TInstalledService;
using winsvc_testing::TServiceFunction;

// Maps are keyed on the upper-case form, so names match without regard to case; for example
// "MySvc" and "MYSVC" share one run and one report list.
std::string Key(const std::string& name) {
  return UpperCase(name);
}

// One service of the dispatcher's table as the manager sees it. The thread of its latest start
// stays here until a new start or a reset joins it.
struct TServiceRun {
  bool Started = false;       // StartService ran it at least once
  bool MainReturned = false;  // its service main returned after the latest start
  bool HandlerRegistered = false;
  // Set by RegisterHandler; ControlService passes codes only while HandlerRegistered is true.
  LPHANDLER_FUNCTION Handler = nullptr;
  std::vector<std::u16string> Arguments;
  // The argv handed to the service main points into Arguments, which is rebuilt only by the next
  // start or cleared by a reset after the thread is joined.
  std::vector<WCHAR*> ArgumentPointers;
  std::thread Thread;
};

// A control request waiting for the dispatcher's thread.
struct TControlRequest {
  LPHANDLER_FUNCTION Handler;
  DWORD Code;
  bool Done = false;  // the request left the queue
  bool Ran = false;   // the handler ran (not so when the dispatcher ended first)
};

// OpenHandles rises with HandleOpened and falls with HandleClosed; a record marked for deletion is
// removed once it is zero or below.
struct TInstalledRecord {
  TInstalledService Service;
  int OpenHandles = 0;
};

// The in-process manager. FLock guards every member; FChanged is signalled on every change
// that a waiter may look for. Service mains, handlers and test threads call in from any thread;
// no call into a service main or a handler happens while FLock is held.
class TInProcessManager final : public winsvc_detail::TServiceBackend {
 public:
  // --- testing interface ---

  void Reset() {
    // Threads are moved out under the lock and joined after it is released, because each service
    // thread takes FLock when its main returns.
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(FLock);
      // Asks a running dispatcher to end and waits until its loop clears FDispatcherRunning; with
      // no dispatcher the wait returns at once.
      FEndRequested = true;
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return !FDispatcherRunning; });
      for (auto& [key, run] : FRuns)
        if (run.Thread.joinable())
          threads.push_back(std::move(run.Thread));
    }
    for (std::thread& thread : threads)
      thread.join();
    std::lock_guard lock(FLock);
    FInstalled.clear();
    FFailures.clear();
    FRuns.clear();
    FReports.clear();
    FStatusHandles.clear();
    FTable.clear();
    FRequests.clear();
    // The defaults are restored so the next test may connect a dispatcher again.
    FDispatcherAllowed = true;
    FEndRequested = false;
    FDispatcherThreadId = 0;
  }

  std::vector<TInstalledService> Installed() {
    std::lock_guard lock(FLock);
    std::vector<TInstalledService> services;
    for (const TInstalledRecord& record : FInstalled)
      services.push_back(record.Service);
    return services;
  }

  std::optional<TInstalledService> InstalledService(const std::string& name) {
    std::lock_guard lock(FLock);
    const TInstalledRecord* record = FindInstalled(name);
    return record ? std::optional(record->Service) : std::nullopt;
  }

  void AllowDispatcher(bool allowed) {
    std::lock_guard lock(FLock);
    FDispatcherAllowed = allowed;
  }

  bool WaitForDispatcher(std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [this] { return FDispatcherRunning; });
  }

  bool WaitForDispatcherEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [this] { return !FDispatcherRunning; });
  }

  DWORD DispatcherThreadId() {
    std::lock_guard lock(FLock);
    // FDispatcherThreadId keeps its last value after the loop ends, so the running flag decides
    // whether it is reported.
    return FDispatcherRunning ? FDispatcherThreadId : 0;
  }

  void EndDispatcher() {
    {
      std::lock_guard lock(FLock);
      FEndRequested = true;
    }
    FChanged.notify_all();
  }

  DWORD StartService(const std::string& name, const std::vector<std::string>& args) {
    std::unique_lock lock(FLock);
    // Without a dispatcher there is no table to start from, and the caller sees a timeout.
    if (!FDispatcherRunning)
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    const TTableEntry* entry = FindTableEntry(name);
    if (entry == nullptr)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    // operator[] creates the run on the first start of this name.
    TServiceRun& run = FRuns[Key(entry->Name)];
    // A service may start again once HasStopped holds, for example when its main returned and its
    // last report is SERVICE_STOPPED.
    if (run.Started && !HasStopped(entry->Name, run))
      return ERROR_SERVICE_ALREADY_RUNNING;
    // The thread of the previous start has returned from the service main and takes the lock
    // no more: joining it here cannot block.
    if (run.Thread.joinable())
      run.Thread.join();
    run.Started = true;
    run.MainReturned = false;
    run.HandlerRegistered = false;
    run.Handler = nullptr;
    // argv[0] is the name as the caller spelled it, not the table's spelling.
    run.Arguments.assign({Utf16(name)});
    for (const std::string& arg : args)
      run.Arguments.push_back(Utf16(arg));
    run.ArgumentPointers.clear();
    // Pointers are taken only after Arguments is complete, so no later push_back can move the
    // strings they point to.
    for (std::u16string& arg : run.Arguments)
      run.ArgumentPointers.push_back(arg.data());
    const auto argc = static_cast<DWORD>(run.ArgumentPointers.size());
    WCHAR** argv = run.ArgumentPointers.data();
    const LPSERVICE_MAIN_FUNCTIONW proc = entry->Proc;
    const std::string key = Key(entry->Name);
    try {
      // argv points into a run stored in a std::map, whose elements keep their addresses while
      // other services are inserted; on return the thread looks the run up again by key.
      run.Thread = std::thread([this, proc, argc, argv, key] {
        proc(argc, argv);
        {
          std::lock_guard lock(FLock);
          // This wakes WaitForMainReturn and the dispatcher loop, whose AllStopped check may now
          // end it.
          FRuns[key].MainReturned = true;
        }
        FChanged.notify_all();
      });
    } catch (const std::system_error&) {
      // Thread creation failed, so the run is left not started and a retry is allowed.
      run.Started = false;
      return ERROR_SERVICE_NO_THREAD;
    }
    return ERROR_SUCCESS;
  }

  DWORD ControlService(const std::string& name, DWORD code) {
    std::unique_lock lock(FLock);
    if (!FDispatcherRunning)
      return ERROR_SERVICE_NOT_ACTIVE;
    const TTableEntry* entry = FindTableEntry(name);
    if (entry == nullptr)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    const TServiceRun& run = FRuns[Key(entry->Name)];
    if (!run.HandlerRegistered)
      return ERROR_SERVICE_NOT_ACTIVE;
    const std::vector<SERVICE_STATUS>& reports = FReports[Key(entry->Name)];
    // Refusal receives the latest report, or null when the service never reported.
    if (const DWORD refused = Refusal(reports.empty() ? nullptr : &reports.back(), code))
      return refused;
    const LPHANDLER_FUNCTION handler = run.Handler;
    // On the dispatcher's own thread (for example from inside a handler) the handler runs
    // directly, because queueing would wait on the very thread that serves the queue.
    if (std::this_thread::get_id() == FDispatcherThread) {
      lock.unlock();
      handler(code);
      return ERROR_SUCCESS;
    }
    // Shared ownership keeps the request alive both for this waiter and for the dispatcher, which
    // pops it before running it.
    auto request = std::make_shared<TControlRequest>(TControlRequest{handler, code});
    FRequests.push_back(request);
    FChanged.notify_all();
    // Done is set either by TDoneGuard after the handler ran or by TEndGuard when the dispatcher
    // ends first, and in the second case Ran stays false.
    FChanged.wait(lock, [&] { return request->Done; });
    return request->Ran ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
  }

  std::vector<SERVICE_STATUS> Reports(const std::string& name) {
    std::lock_guard lock(FLock);
    const auto found = FReports.find(Key(name));
    return found == FReports.end() ? std::vector<SERVICE_STATUS>() : found->second;
  }

  bool WaitForState(const std::string& name, DWORD state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] {
      const std::vector<SERVICE_STATUS>& reports = FReports[Key(name)];
      // Only the last report counts, so a state that was reported and then replaced before the
      // waiter woke does not satisfy the wait.
      return !reports.empty() && reports.back().dwCurrentState == state;
    });
  }

  bool WaitForMainReturn(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] {
      const auto found = FRuns.find(Key(name));
      // A run entry can exist without a start, because RegisterHandler and ControlService create
      // entries by lookup, so Started is checked as well.
      return found != FRuns.end() && found->second.Started && found->second.MainReturned;
    });
  }

  void FailNext(TServiceFunction function, DWORD code) {
    std::lock_guard lock(FLock);
    // Only one failure is pending per function; a second call replaces its code.
    FFailures[function] = code;
  }

  // --- backend ---

  DWORD TakeFailure(TServiceFunction function) override {
    std::lock_guard lock(FLock);
    // The failure is erased when taken, so it affects exactly one call; ERROR_SUCCESS tells the
    // caller to go on.
    const auto found = FFailures.find(function);
    if (found == FFailures.end())
      return ERROR_SUCCESS;
    const DWORD code = found->second;
    FFailures.erase(found);
    return code;
  }

  DWORD Install(const TInstalledService& service, DWORD* tagId) override {
    std::lock_guard lock(FLock);
    // Names collide without regard to case, and a marked service whose handles are still open
    // blocks reuse with its own error.
    if (const TInstalledRecord* existing = FindInstalled(service.Name))
      return existing->Service.MarkedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                               : ERROR_SERVICE_EXISTS;
    TInstalledRecord record{service, 0};
    if (tagId != nullptr) {
      // Tags count up within their load order group.
      record.Service.TagId =
          1 + static_cast<DWORD>(
                  std::count_if(FInstalled.begin(), FInstalled.end(), [&](const auto& other) {
                    // For example, with two tagged services already installed in group "Net", a
                    // new one in "net" gets tag 3; without a tag pointer the TagId passed in is
                    // kept.
                    return SameText(other.Service.LoadOrderGroup, service.LoadOrderGroup) &&
                           other.Service.TagId != 0;
                  }));
      *tagId = record.Service.TagId;
    }
    FInstalled.push_back(std::move(record));
    return ERROR_SUCCESS;
  }

  DWORD Find(const std::string& name, std::string& canonicalName) override {
    std::lock_guard lock(FLock);
    const TInstalledRecord* record = FindInstalled(name);
    if (record == nullptr)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    // Returns the installed spelling, which callers pass back to Remove and the handle calls.
    canonicalName = record->Service.Name;
    return ERROR_SUCCESS;
  }

  DWORD Remove(const std::string& canonicalName) override {
    std::lock_guard lock(FLock);
    TInstalledRecord* record = FindInstalled(canonicalName);
    if (record == nullptr)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    if (record->Service.MarkedForDelete)
      return ERROR_SERVICE_MARKED_FOR_DELETE;
    record->Service.MarkedForDelete = true;
    // With no open handle the record goes at once; otherwise it stays listed, marked, until
    // HandleClosed brings the count down.
    DropIfGone(canonicalName);
    return ERROR_SUCCESS;
  }

  void HandleOpened(const std::string& canonicalName) override {
    std::lock_guard lock(FLock);
    if (TInstalledRecord* record = FindInstalled(canonicalName))
      ++record->OpenHandles;
  }

  void HandleClosed(const std::string& canonicalName) override {
    std::lock_guard lock(FLock);
    if (TInstalledRecord* record = FindInstalled(canonicalName))
      --record->OpenHandles;
    // This runs on every close, so closing the last handle of a marked service removes it.
    DropIfGone(canonicalName);
  }

  BOOL RunDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
    std::unique_lock lock(FLock);
    if (FDispatcherRunning) {
      // Failures are reported through SetLastError with a zero return.
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return 0;
    }
    if (!FDispatcherAllowed) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return 0;
    }
    // StartService, ControlService and RegisterHandler look up names in FTable.
    FTable = winsvc_detail::ReadTable(table);
    FDispatcherRunning = true;
    // Clears an end request left over from an earlier EndDispatcher, so the new loop does not
    // return at once.
    FEndRequested = false;
    // The std id lets ControlService detect a call on this thread; the OS id is what
    // DispatcherThreadId reports.
    FDispatcherThread = std::this_thread::get_id();
    FDispatcherThreadId = GetCurrentThreadId();
    FChanged.notify_all();
    // Whatever way the loop ends (a handler may raise), waiters learn that it has.
    struct TEndGuard {
      TInProcessManager& manager;
      std::unique_lock<std::mutex>& lock;
      ~TEndGuard() {
        // Relocks if the lock is not held at this point, so the cleanup always runs under FLock.
        if (!lock.owns_lock())
          lock.lock();
        // Requests still queued are released without running, so their ControlService callers
        // return ERROR_SERVICE_NOT_ACTIVE.
        for (const auto& request : manager.FRequests)
          request->Done = true;
        manager.FRequests.clear();
        manager.FDispatcherRunning = false;
        manager.FDispatcherThread = {};
        manager.FChanged.notify_all();
      }
    } guard{*this, lock};
    for (;;) {
      // Queued requests are served first; the loop ends on EndDispatcher, or once at least one
      // service has started and every started service has stopped.
      FChanged.wait(lock, [this] { return !FRequests.empty() || FEndRequested || AllStopped(); });
      if (!FRequests.empty()) {
        const std::shared_ptr<TControlRequest> request = FRequests.front();
        FRequests.pop_front();
        // The handler runs without FLock, so it may call SetStatus, RegisterHandler or
        // ControlService itself.
        lock.unlock();
        struct TDoneGuard {
          TInProcessManager& manager;
          TControlRequest& request;
          std::unique_lock<std::mutex>& lock;
          // Relocking here means the loop waits again holding the lock even when the handler
          // raises; Ran is set on that path too.
          ~TDoneGuard() {
            lock.lock();
            request.Done = true;
            request.Ran = true;
            manager.FChanged.notify_all();
          }
        } done{*this, *request, lock};
        request->Handler(request->Code);
        continue;
      }
      break;
    }
    return 1;
  }

  SERVICE_STATUS_HANDLE RegisterHandler(const std::string& name,
                                        LPHANDLER_FUNCTION handler) override {
    std::lock_guard lock(FLock);
    // Only names in a running dispatcher's table get a handle; for example, registering before the
    // dispatcher starts fails with ERROR_SERVICE_NOT_IN_EXE.
    const TTableEntry* entry = FDispatcherRunning ? FindTableEntry(name) : nullptr;
    if (entry == nullptr) {
      SetLastError(ERROR_SERVICE_NOT_IN_EXE);
      return 0;
    }
    TServiceRun& run = FRuns[Key(entry->Name)];
    run.Handler = handler;
    run.HandlerRegistered = true;
    // Handles come from a counter that starts above 0 and is never reset, so handles from before a
    // Reset are not reused and now fail with ERROR_INVALID_HANDLE.
    const SERVICE_STATUS_HANDLE handle = ++FLastStatusHandle;
    FStatusHandles[handle] = Key(entry->Name);
    return handle;
  }

  BOOL SetStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
    {
      std::lock_guard lock(FLock);
      const auto found = FStatusHandles.find(handle);
      if (found == FStatusHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
      // Reports are appended and never replaced, so StatusReports returns the whole history across
      // starts and the last entry is the current state.
      FReports[found->second].push_back(status);
    }
    // Wakes state waiters and the dispatcher's AllStopped check.
    FChanged.notify_all();
    return 1;
  }

 private:
  TInstalledRecord* FindInstalled(const std::string& name) {
    const auto found = std::find_if(FInstalled.begin(), FInstalled.end(), [&](const auto& record) {
      return SameText(record.Service.Name, name);
    });
    // The pointer into FInstalled is valid only until the vector next changes.
    return found == FInstalled.end() ? nullptr : &*found;
  }

  // A service marked for deletion goes with its last handle.
  void DropIfGone(const std::string& canonicalName) {
    std::erase_if(FInstalled, [&](const TInstalledRecord& record) {
      return SameText(record.Service.Name, canonicalName) && record.Service.MarkedForDelete &&
             record.OpenHandles <= 0;
    });
  }

  const TTableEntry* FindTableEntry(const std::string& name) const {
    const auto found = std::find_if(FTable.begin(), FTable.end(), [&](const TTableEntry& entry) {
      return SameText(entry.Name, name);
    });
    return found == FTable.end() ? nullptr : &*found;
  }

  // A started service has stopped once its main returned and it reported stopped; a service
  // that never registered its handler cannot report, so its main's return is enough.
  bool HasStopped(const std::string& name, const TServiceRun& run) {
    if (!run.MainReturned)
      return false;
    if (!run.HandlerRegistered)
      return true;
    const std::vector<SERVICE_STATUS>& reports = FReports[Key(name)];
    return !reports.empty() && reports.back().dwCurrentState == SERVICE_STOPPED;
  }

  bool AllStopped() {
    bool anyStarted = false;
    for (const TTableEntry& entry : FTable) {
      const auto found = FRuns.find(Key(entry.Name));
      if (found == FRuns.end() || !found->second.Started)
        continue;
      anyStarted = true;
      if (!HasStopped(entry.Name, found->second))
        return false;
    }
    // False while nothing has started, so a new dispatcher does not end at once; services never
    // started are ignored.
    return anyStarted;
  }

  // Why the manager refuses to pass the code on, given the last report; ERROR_SUCCESS if it
  // does not.
  static DWORD Refusal(const SERVICE_STATUS* last, DWORD code) {
    // A stopped service refuses every code, interrogate included; with no report at all the
    // service counts as pending.
    if (last != nullptr && last->dwCurrentState == SERVICE_STOPPED)
      return ERROR_SERVICE_NOT_ACTIVE;
    if (last == nullptr || last->dwCurrentState == SERVICE_START_PENDING ||
        last->dwCurrentState == SERVICE_STOP_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Only stop, pause, continue and shutdown need an accept bit; for example, stop against
    // dwControlsAccepted = SERVICE_ACCEPT_PAUSE_CONTINUE gives ERROR_INVALID_SERVICE_CONTROL.
    DWORD needed = 0;
    switch (code) {
      case SERVICE_CONTROL_STOP:
        needed = SERVICE_ACCEPT_STOP;
        break;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
        needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        needed = SERVICE_ACCEPT_SHUTDOWN;
        break;
      default:
        return ERROR_SUCCESS;
    }
    return (last->dwControlsAccepted & needed) != 0 ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TInstalledRecord> FInstalled;
  std::map<TServiceFunction, DWORD> FFailures;
  // RunDispatcher checks this only on entry, so clearing it does not end a running dispatcher.
  bool FDispatcherAllowed = true;
  bool FDispatcherRunning = false;
  bool FEndRequested = false;
  // Default-constructed while no dispatcher runs, which matches no thread's id.
  std::thread::id FDispatcherThread;
  DWORD FDispatcherThreadId = 0;
  std::vector<TTableEntry> FTable;
  std::map<std::string, TServiceRun> FRuns;                     // by upper-case name
  std::map<std::string, std::vector<SERVICE_STATUS>> FReports;  // by upper-case name
  std::map<SERVICE_STATUS_HANDLE, std::string> FStatusHandles;
  // Not reset by Reset, so handles keep rising across tests.
  SERVICE_STATUS_HANDLE FLastStatusHandle = 0;
  std::deque<std::shared_ptr<TControlRequest>> FRequests;
};

TInProcessManager& Manager() {
  // Never destroyed: service threads of a test may outlive every other static.
  static auto* manager = new TInProcessManager;
  return *manager;
}

}  // namespace

namespace winsvc_detail {

// Backend code reaches the same single manager that the testing functions drive.
TServiceBackend& InProcessBackend() {
  return Manager();
}

}  // namespace winsvc_detail

namespace winsvc_testing {

void UseInProcessServiceManager() {
  // Reset runs first, so the selected manager starts empty and any earlier dispatcher and service
  // threads have ended.
  Manager().Reset();
  winsvc_detail::SelectBackend(Manager());
}

void UseSystemdServiceManager() {
  // The in-process manager keeps its state until the next UseInProcessServiceManager resets it.
  winsvc_detail::SelectBackend(winsvc_detail::SystemdBackend());
}

std::vector<TInstalledService> InstalledServices() {
  return Manager().Installed();
}

std::optional<TInstalledService> InstalledService(const std::string& name) {
  return Manager().InstalledService(name);
}

void AllowDispatcherConnect(bool allowed) {
  Manager().AllowDispatcher(allowed);
}

bool WaitForDispatcher(std::chrono::milliseconds timeout) {
  return Manager().WaitForDispatcher(timeout);
}

DWORD DispatcherThreadId() {
  return Manager().DispatcherThreadId();
}

void EndDispatcher() {
  Manager().EndDispatcher();
}

bool WaitForDispatcherEnd(std::chrono::milliseconds timeout) {
  return Manager().WaitForDispatcherEnd(timeout);
}

DWORD StartService(const std::string& name, const std::vector<std::string>& args) {
  return Manager().StartService(name, args);
}

DWORD ControlService(const std::string& name, DWORD code) {
  return Manager().ControlService(name, code);
}

std::vector<SERVICE_STATUS> StatusReports(const std::string& name) {
  return Manager().Reports(name);
}

bool WaitForState(const std::string& name, DWORD state, std::chrono::milliseconds timeout) {
  return Manager().WaitForState(name, state, timeout);
}

bool WaitForServiceMainReturn(const std::string& name, std::chrono::milliseconds timeout) {
  return Manager().WaitForMainReturn(name, timeout);
}

void FailNext(TServiceFunction function, DWORD code) {
  Manager().FailNext(function, code);
}

}  // namespace winsvc_testing
