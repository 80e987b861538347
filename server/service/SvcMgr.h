// The service application framework: services that the service control manager starts, stops
// and controls, each running on a service thread of its own; the process-level service
// application that reads the command line, installs and uninstalls the services or connects
// them to the control manager; and the event log writer through which they report failures.
//
// Threads: the main thread runs the program's main block and, while the services run, the class
// library's message loop; the start thread runs the control dispatcher, on which the control
// manager calls every service's control handler; the control manager runs each service's main
// callback on a thread of its own, which runs the service thread and waits for it; the service
// thread runs every event of its service.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Classes.h"
#include "Forms.h"
#include "Messages.h"
#include "Thread.h"
#include "WinEventLog.h"
#include "WinSvc.h"
#include "Windows.h"

// ---------------------------------------------------------------------------------------------
// Event log writer

// Writes error entries to the event log under one source name. The source is registered with
// the first entry and given up when the writer is destroyed; a failed registration is tried
// again with the next entry. Failures of the event log itself are not reported.
class TEventLogger : public TObject {
 public:
  explicit TEventLogger(std::string Name);
  ~TEventLogger() override;

  void LogMessage(const std::string& Message, DWORD EventType = EVENTLOG_ERROR_TYPE,
                  WORD Category = 0, DWORD ID = 0);

 private:
  const std::string FName;
  // The registered source, or null. Guarded by FLock: any thread may write an entry.
  std::mutex FLock;
  HANDLE FEventLog = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Service settings and events

enum TCurrentStatus : std::uint8_t {
  csStopped,
  csStartPending,
  csStopPending,
  csRunning,
  csContinuePending,
  csPausePending,
  csPaused
};
enum TServiceType : std::uint8_t { stWin32, stDevice, stFileSystem };
enum TStartType : std::uint8_t { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TErrorSeverity : std::uint8_t { esIgnore, esNormal, esSevere, esCritical };

class TService;
class TServiceThread;

using TServiceEvent = std::function<void(TService* Sender)>;
using TStartEvent = std::function<void(TService* Sender, bool& Started)>;
using TStopEvent = std::function<void(TService* Sender, bool& Stopped)>;
using TPauseEvent = std::function<void(TService* Sender, bool& Paused)>;
using TContinueEvent = std::function<void(TService* Sender, bool& Continued)>;

// The control handler that the control manager calls with each control code of a service.
using TServiceController = void (*)(DWORD CtrlCode);

// A service or load order group that must start before the service.
class TDependency : public TCollectionItem {
 public:
  explicit TDependency(TCollection* Collection) : TCollectionItem(Collection) {}

  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  // True: Name names a load order group.
  bool IsGroup() const { return FIsGroup; }
  void SetIsGroup(bool Value) { FIsGroup = Value; }

  void Assign(const TPersistent& Source) override;

 protected:
  std::string GetDisplayName() const override;

 private:
  std::string FName;
  bool FIsGroup = false;
};

// The dependencies of a service, owned by the service.
class TDependencies : public TCollection {
 public:
  explicit TDependencies(TPersistent* Owner);

  TPersistent* GetOwner() const override { return FOwner; }
  TDependency* Items(int Index) const;
  // The item at Index stays in place and copies Value's name and group flag.
  void SetItems(int Index, const TDependency& Value);

 private:
  TPersistent* FOwner;
};

// ---------------------------------------------------------------------------------------------
// Service object

// The base class of a service: a data module whose component name is the service's name. A
// concrete service class sets its settings and events in its constructor and supplies its
// control handler (GetServiceController).
class TService : public TDataModule {
 public:
  explicit TService(TComponent* AOwner);
  ~TService() override;

  // Registration settings.
  bool AllowStop() const { return FAllowStop; }
  void SetAllowStop(bool Value) { FAllowStop = Value; }
  bool AllowPause() const { return FAllowPause; }
  void SetAllowPause(bool Value) { FAllowPause = Value; }
  TDependencies* Dependencies() const { return FDependencies.get(); }
  // Copies the items of Value; no reference to it is kept.
  void SetDependencies(const TDependencies& Value);
  // The display name, or Name while none is set.
  std::string DisplayName() const;
  void SetDisplayName(std::string Value) { FDisplayName = std::move(Value); }
  TErrorSeverity ErrorSeverity() const { return FErrorSeverity; }
  void SetErrorSeverity(TErrorSeverity Value) { FErrorSeverity = Value; }
  // An interactive service has neither account name nor password: setting True clears both,
  // and setting either to a non-empty text makes the service non-interactive.
  bool Interactive() const { return FInteractive; }
  void SetInteractive(bool Value);
  const std::string& LoadGroup() const { return FLoadGroup; }
  void SetLoadGroup(std::string Value) { FLoadGroup = std::move(Value); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value);
  const std::string& ServiceStartName() const { return FServiceStartName; }
  void SetServiceStartName(const std::string& Value);
  TServiceType ServiceType() const { return FServiceType; }
  void SetServiceType(TServiceType Value) { FServiceType = Value; }
  TStartType StartType() const { return FStartType; }
  void SetStartType(TStartType Value) { FStartType = Value; }
  DWORD TagID() const { return FTagID; }
  void SetTagID(DWORD Value) { FTagID = Value; }
  // Milliseconds; sent as the wait hint of every status report.
  std::int32_t WaitHint() const { return FWaitHint; }
  void SetWaitHint(std::int32_t Value) { FWaitHint = Value; }

  // Installation events (fired with the service as Sender when assigned).
  TServiceEvent BeforeInstall;
  TServiceEvent AfterInstall;
  TServiceEvent BeforeUninstall;
  TServiceEvent AfterUninstall;
  // Run on the service thread.
  TServiceEvent OnExecute;
  TServiceEvent OnShutdown;
  TStartEvent OnStart;
  // Setting a stop event also sets AllowStop, a pause or continue event AllowPause, on every
  // write (a cleared handler included).
  const TContinueEvent& OnContinue() const { return FOnContinue; }
  void SetOnContinue(TContinueEvent Value);
  const TPauseEvent& OnPause() const { return FOnPause; }
  void SetOnPause(TPauseEvent Value);
  const TStopEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TStopEvent Value);

  // Exit codes of the status report.
  DWORD ErrCode() const { return FErrCode; }
  void SetErrCode(DWORD Value) { FErrCode = Value; }
  DWORD Win32ErrCode() const { return FWin32ErrorCode; }
  void SetWin32ErrCode(DWORD Value) { FWin32ErrorCode = Value; }

  TCurrentStatus Status() const { return FStatus.load(); }
  // Stores the status and reports it to the control manager, also when it is unchanged.
  void SetStatus(TCurrentStatus Value);

  // The running service thread, or null.
  TServiceThread* ServiceThread() const;
  // The service thread's termination flag; false while no service thread exists.
  bool Terminated() const;
  int ParamCount() const { return FParams.Count(); }
  // Start parameter Index, counted from 0.
  std::string Param(int Index) const { return FParams[Index]; }

  // Runs the service from the registration of its control handler to its end; the control
  // manager's main callback calls it with the start arguments (the first is the service name).
  void RunServiceMain(DWORD Argc, WCHAR** Argv);
  // Hands one control code to the service thread; the concrete service's control handler calls
  // it on the control dispatcher's thread.
  void ForwardControlCode(DWORD CtrlCode);
  // Reports the current status to the control manager; a failed report is logged.
  void ReportStatus();
  // Writes one event log entry under the service's name.
  void LogMessage(const std::string& Message, DWORD EventType = EVENTLOG_ERROR_TYPE,
                  std::int32_t Category = 0, std::int32_t ID = 0);

  // The concrete service's control handler.
  virtual TServiceController GetServiceController() = 0;

 protected:
  friend class TServiceThread;

  // Runs the service thread from its creation to its end.
  virtual void StartServiceThread();
  // One operation per control code, run on the service thread. Those answering false make the
  // service thread restore the status the service had before the code.
  virtual bool HandleStop();
  virtual bool HandlePause();
  virtual bool HandleContinue();
  virtual void HandleInterrogate();
  virtual void HandleShutdown();
  virtual bool HandleCustomControl(DWORD CtrlCode);

 private:
  DWORD AcceptedControls() const;

  bool FAllowStop = false;
  bool FAllowPause = false;
  std::unique_ptr<TDependencies> FDependencies;
  std::string FDisplayName;
  DWORD FErrCode = 0;
  TErrorSeverity FErrorSeverity = esIgnore;
  // Created by the first LogMessage, under FLoggerLock (entries may come from several threads).
  std::mutex FLoggerLock;
  std::unique_ptr<TEventLogger> FEventLogger;
  bool FInteractive = false;
  std::string FLoadGroup;
  TStringList FParams;
  std::string FPassword;
  std::string FServiceStartName;
  // The service thread while it runs. Written by the thread running the service main, read by
  // the control dispatcher's thread (ForwardControlCode) and the service thread; guarded by
  // FThreadLock.
  mutable std::mutex FThreadLock;
  TServiceThread* FServiceThread = nullptr;
  TServiceType FServiceType = stWin32;
  TStartType FStartType = stBoot;
  // Written by the thread running the service main and by the service thread, one at a time;
  // read from anywhere.
  std::atomic<TCurrentStatus> FStatus{csStopped};
  SERVICE_STATUS_HANDLE FStatusHandle = 0;
  DWORD FTagID = 0;
  std::int32_t FWaitHint = 0;
  DWORD FWin32ErrorCode = 0;
  TContinueEvent FOnContinue;
  TPauseEvent FOnPause;
  TStopEvent FOnStop;
};

// ---------------------------------------------------------------------------------------------
// Service thread

// The control message that carries a control code (wParam) to a service thread.
inline constexpr UINT CM_SERVICE_CONTROL_CODE = WM_USER + 1;

// Runs one service: its start event, then a message loop that takes the control codes and runs
// the service's handlers, until the service stops. Created suspended; the service frees it.
class TServiceThread : public TThread {
 public:
  explicit TServiceThread(TService* Service);

  // The message loop on this thread: with WaitForMessage it waits for messages until the thread
  // is terminated or WM_QUIT arrives; without, it handles what is queued and returns.
  void ProcessRequests(bool WaitForMessage);

  // Posts a control code to this thread's queue (waiting until the thread has made its queue)
  // and wakes the thread if a pause holds it.
  void PostControlCode(DWORD CtrlCode);
  // True while an accepted pause holds the thread.
  bool Paused() const;

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  friend class TService;
  // Holds the calling service thread until a message is queued for it (the next control code).
  void PauseUntilNextMessage();
  void HandleControlCode(DWORD CtrlCode);
  void LogWindowFailure(const MSG& msg, const Exception& E);

  TService* FService;
  // Queue state, shared by this thread and the posting threads; guarded by FQueueLock.
  mutable std::mutex FQueueLock;
  std::condition_variable FQueueChanged;
  bool FQueueReady = false;  // the queue exists, or the thread has ended and takes nothing
  bool FPaused = false;
};

// The caption and the class name of a window, as two lines.
std::string WindowInfo(HWND Window);

// ---------------------------------------------------------------------------------------------
// Service application

// The dispatcher table: one entry per service and a closing null entry; the name texts live
// beside the entries for as long as the table.
struct TServiceTable {
  std::vector<std::u16string> Names;
  std::vector<SERVICE_TABLE_ENTRYW> Entries;
};
using TServiceTableEntryArray = std::shared_ptr<TServiceTable>;

// Runs the control dispatcher with the table; when it returns, ends the main thread's loop.
class TServiceStartThread : public TThread {
 public:
  explicit TServiceStartThread(TServiceTableEntryArray Services);

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  TServiceTableEntryArray FServiceStartTable;
};

// The process's service application: owns the services, installs and uninstalls them, or
// connects them to the control manager and runs the main thread's loop while they run.
class TServiceApplication : public TComponent {
 public:
  explicit TServiceApplication(TComponent* AOwner);
  ~TServiceApplication() override;

  // Prepares the class library's application object, which is told not to show a main form.
  void Initialize();
  // Creates a service (owned by this object) or anything else (owned by the class library's
  // application object). Reference receives the new object, or null when its construction
  // raises (the exception goes on).
  template <typename T, typename... Args>
  void CreateForm(T*& Reference, Args&&... args) {
    if constexpr (std::is_base_of_v<TService, T>) {
      Reference = nullptr;
      T* instance = new T(this, std::forward<Args>(args)...);
      Reference = instance;
    } else {
      Application->CreateForm(Reference, std::forward<Args>(args)...);
    }
  }
  // Everything from the command line to the end of serving.
  void Run();

  int ServiceCount() const;
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string Value) { FTitle = std::move(Value); }

  // Routes a start of the control manager to the owned service of that name.
  void StartNamedService(DWORD Argc, WCHAR** Argv);
  // Registers (Install) or removes every service; message boxes tell the outcome.
  void RegisterAllServices(bool Install, bool Silent);

  // The hook on the class library application's window: swallows WM_ENDSESSION.
  bool EndSessionHook(TMessage& Message);
  void ApplicationExceptionHandler(TObject* Sender, const Exception& E);
  void LogApplicationException(const Exception& E);

 private:
  void InstallService(TService& Service, SC_HANDLE Manager);
  void UninstallService(TService& Service, SC_HANDLE Manager);
  void PrepareMessageLoop();

  std::unique_ptr<TEventLogger> FEventLogger;
  std::string FTitle;
};

// The process's service application; CreateServiceApplication makes it at the program's start,
// FreeServiceApplication frees it at its end.
extern TServiceApplication* ServiceApplication;

// The words of the failure entries for the control codes 1 to 5 (index 0 is unused).
extern const std::array<std::string, 6> ControlActionNames;

// Whether the command line holds the switch: "-" or "/" followed by the name, in any letter case.
bool HasSwitch(const std::string& Switch);
// The service main function of every dispatcher table entry.
void ServiceMainCallback(DWORD Argc, WCHAR** Argv);
// The exit procedure that Run registers: frees the class library application's components,
// then the services.
void FinishServiceApplication();
void CreateServiceApplication();
void FreeServiceApplication();

// Codes for the control manager.
DWORD ServiceTypeCode(const TService& Service);
DWORD StartTypeCode(const TService& Service);
DWORD ErrorControlCode(const TService& Service);
// The dependency list: "+" before a group, the name and a zero per item, one closing zero; the
// empty text when there is no item.
std::u16string BuildDependencyList(const TService& Service);

namespace svcmgr_detail {
// The system's message text for an error code without its trailing blanks, line breaks and
// full stops.
std::string TrimmedSystemText(DWORD Code);
// The operating-system error for a code: "System Error.  Code: N." and the system's text.
[[noreturn]] void RaiseOSError(DWORD Code);
// Forgets the status last reported and the checkpoint count, as at the program's start.
void ResetReportState();
}  // namespace svcmgr_detail
