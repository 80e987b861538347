/*
 * Runs programs as services under the platform's service control manager. TServiceApplication owns
 * TService components and either installs or uninstalls them on the INSTALL and UNINSTALL
 * switches, or gives the control dispatcher a table of their names on a TServiceStartThread while
 * the main thread runs the message loop. For each service started, the dispatcher calls
 * ServiceMainCallback, which finds the TService by name and runs RunServiceMain. That registers
 * the control handler and runs a TServiceThread, whose queue receives control codes through
 * ForwardControlCode. HandleControlCode maps each code to a Handle method, and status changes are
 * reported through ReportStatus with state shared process-wide.
 */
#include "SvcMgr.h"

#include <cstdlib>
#include <string_view>

#include "Dialogs.h"
#include "System.h"

namespace {

// Texts of the framework.
constexpr const char* kServiceFailedOn = "Service failed on %s: %s";
constexpr const char* kServiceFailedInCustomMessage = "Service failed in custom message(%d): %s";
constexpr const char* kStartWord = "start";
constexpr const char* kExecuteWord = "execute";
constexpr const char* kInstallFailed = "Service \"%s\" failed to install with error: \"%s\"";
constexpr const char* kUninstallFailed = "Service \"%s\" failed to uninstall with error: \"%s\"";
constexpr const char* kInstalled = "Service installed successfully";
constexpr const char* kUninstalled = "Service uninstalled successfully";
// Used when an OS call failed with code zero, for which there is no system text.
constexpr const char* kOSCallFailed = "A call to an OS function failed";

// The message loop's diagnostics.
constexpr const char* kWindowFailure = "Вот она страшная падучая ошибка: ";
constexpr const char* kThreadMessageFailure = "Это предположительно падучая ошибка: ";
constexpr const char* kDiagnosticFailed = "Рюхнулись!";
constexpr const char* kQueryFailed = "ОШИБКА!";

// What every status report shares across the services of the process: the status last
// reported and the checkpoint counter. Only ReportStatus touches them, under gReportLock.
std::mutex gReportLock;
TCurrentStatus gLastReportedStatus = csStartPending;
DWORD gCheckPoint = 0;

// Whether the service application prepared the class library's application object (its window
// exists then).
bool gApplicationPrepared = false;

// These are the states in which the control manager expects the checkpoint to rise while the same
// state is reported again.
bool IsPending(TCurrentStatus status) {
  return status == csStartPending || status == csStopPending || status == csContinuePending ||
         status == csPausePending;
}

// Keeps what follows the last '/'. With no '/' at all, find_last_of returns npos, npos + 1 wraps
// to 0, and the whole path is kept.
std::string FileNameOf(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Closes a control manager or service handle when it goes out of scope.
class TScHandle {
 public:
  explicit TScHandle(SC_HANDLE handle) : FHandle(handle) {}
  // Copying is forbidden so that each handle is closed exactly once.
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
  ~TScHandle() { CloseServiceHandle(FHandle); }
  SC_HANDLE Get() const { return FHandle; }

 private:
  SC_HANDLE FHandle;
};

}  // namespace

namespace svcmgr_detail {

// Strips trailing bytes up to 32 (spaces and line breaks) and periods, so "Access is denied.\r\n"
// becomes "Access is denied", ready to embed in a longer message.
std::string TrimmedSystemText(DWORD Code) {
  std::string text = SystemErrorText(Code);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
    text.pop_back();
  return text;
}

// A zero code raises the generic text with code 0. Any other code raises its number and trimmed
// system text, and the exception keeps the code.
void RaiseOSError(DWORD Code) {
  if (Code == 0)
    throw EOSError(kOSCallFailed, 0);
  throw EOSError(Format("System Error.  Code: %d.\r\n%s", static_cast<std::int64_t>(Code),
                        TrimmedSystemText(Code)),
                 Code);
}

// Restores the initial shared state. Because the last status then already counts as start pending,
// the next start pending report gets checkpoint 1.
void ResetReportState() {
  std::lock_guard lock(gReportLock);
  gLastReportedStatus = csStartPending;
  gCheckPoint = 0;
}

}  // namespace svcmgr_detail

using svcmgr_detail::RaiseOSError;
using svcmgr_detail::TrimmedSystemText;

// ---------------------------------------------------------------------------------------------
// TEventLogger

TEventLogger::TEventLogger(std::string Name) : FName(std::move(Name)) {}

// Deregisters only if LogMessage registered a source, which happens on its first call.
TEventLogger::~TEventLogger() {
  if (FEventLog != nullptr)
    DeregisterEventSource(FEventLog);
}

void TEventLogger::LogMessage(const std::string& Message, DWORD EventType, WORD Category,
                              DWORD ID) {
  // The lock makes registration and reporting one step, so concurrent first callers register the
  // source only once.
  std::lock_guard lock(FLock);
  if (FEventLog == nullptr)
    FEventLog = RegisterEventSourceW(nullptr, Utf16(FName).c_str());
  const std::u16string text = Utf16(Message);
  const WCHAR* strings[] = {text.c_str()};
  // Passes exactly one string, the message in UTF-16, with no user SID and no binary data.
  ReportEventW(FEventLog, static_cast<WORD>(EventType), Category, ID, nullptr, 1, 0, strings,
               nullptr);
}

// ---------------------------------------------------------------------------------------------
// TDependency, TDependencies

void TDependency::Assign(const TPersistent& Source) {
  // Copies the name and group flag only from another dependency. Any other source goes to the base
  // class's Assign.
  if (const auto* other = dynamic_cast<const TDependency*>(&Source)) {
    FName = other->FName;
    FIsGroup = other->FIsGroup;
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TDependency::GetDisplayName() const {
  // An unnamed dependency is displayed by its class name.
  return FName.empty() ? ClassName() : FName;
}

TDependencies::TDependencies(TPersistent* Owner)
    : TCollection(TCollection::ItemClassOf<TDependency>()), FOwner(Owner) {
  SetPropName("Dependencies");
}

TDependency* TDependencies::Items(int Index) const {
  return static_cast<TDependency*>(TCollection::Items(Index));
}

// Copies into the existing item, so the item object itself stays the same.
void TDependencies::SetItems(int Index, const TDependency& Value) {
  Items(Index)->Assign(Value);
}

// ---------------------------------------------------------------------------------------------
// TService

TService::TService(TComponent* AOwner) : TDataModule(AOwner) {
  // FWaitHint is sent as the wait hint in every status report.
  FWaitHint = 5000;
  FInteractive = false;
  FServiceType = stWin32;
  FDependencies = std::make_unique<TDependencies>(this);
  FErrorSeverity = esNormal;
  FStartType = stAuto;
  FTagID = 0;
  FAllowStop = true;
  FAllowPause = true;
}

TService::~TService() = default;

void TService::SetDependencies(const TDependencies& Value) {
  FDependencies->Assign(Value);
}

std::string TService::DisplayName() const {
  return FDisplayName.empty() ? Name() : FDisplayName;
}

// Turning interactive on clears the password and account, and a non-empty password or account
// turns it off again. The equality checks stop the setters from recursing: SetInteractive(true)
// calls SetPassword(""), which calls nothing because the value is empty.
void TService::SetInteractive(bool Value) {
  if (Value == FInteractive)
    return;
  if (Value) {
    SetPassword("");
    SetServiceStartName("");
  }
  FInteractive = Value;
}

void TService::SetPassword(const std::string& Value) {
  if (Value == FPassword)
    return;
  if (!Value.empty())
    SetInteractive(false);
  FPassword = Value;
}

void TService::SetServiceStartName(const std::string& Value) {
  if (Value == FServiceStartName)
    return;
  if (!Value.empty())
    SetInteractive(false);
  FServiceStartName = Value;
}

// Assigning a continue or pause handler enables pausing, and a stop handler enables stopping.
// These flags decide the controls that ReportStatus announces.
void TService::SetOnContinue(TContinueEvent Value) {
  FOnContinue = std::move(Value);
  FAllowPause = true;
}

void TService::SetOnPause(TPauseEvent Value) {
  FOnPause = std::move(Value);
  FAllowPause = true;
}

void TService::SetOnStop(TStopEvent Value) {
  FOnStop = std::move(Value);
  FAllowStop = true;
}

void TService::SetStatus(TCurrentStatus Value) {
  FStatus = Value;
  ReportStatus();
}

TServiceThread* TService::ServiceThread() const {
  std::lock_guard lock(FThreadLock);
  return FServiceThread;
}

// False before the service thread is published and after it is unpublished.
bool TService::Terminated() const {
  std::lock_guard lock(FThreadLock);
  return FServiceThread != nullptr && FServiceThread->Terminated();
}

// Shutdown is always accepted. Stop and pause/continue follow their allow flags.
DWORD TService::AcceptedControls() const {
  DWORD accepted = SERVICE_ACCEPT_SHUTDOWN;
  if (FAllowStop)
    accepted |= SERVICE_ACCEPT_STOP;
  if (FAllowPause)
    accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  return accepted;
}

void TService::ReportStatus() {
  // The status is read once so that the whole report describes one value.
  const TCurrentStatus status = FStatus;
  SERVICE_STATUS report{};
  report.dwWaitHint = static_cast<DWORD>(FWaitHint);
  report.dwServiceType = ServiceTypeCode(*this);
  // No controls are accepted while start is pending.
  report.dwControlsAccepted = status == csStartPending ? 0 : AcceptedControls();
  {
    std::lock_guard lock(gReportLock);
    // Trace from the initial state: start pending reported twice gives checkpoints 1 and 2,
    // running resets to 0, then stop pending gives 0 and a repeated stop pending gives 1.
    if (IsPending(status) && status == gLastReportedStatus)
      ++gCheckPoint;
    else
      gCheckPoint = 0;
    report.dwCheckPoint = gCheckPoint;
    gLastReportedStatus = status;
  }
  // Relies on TCurrentStatus listing the states in the manager's order, offset so that its first
  // value maps to SERVICE_STOPPED.
  report.dwCurrentState = static_cast<DWORD>(status) + SERVICE_STOPPED;
  // Any nonzero FErrCode takes precedence: it is reported as ERROR_SERVICE_SPECIFIC_ERROR with
  // FErrCode alongside. Otherwise the Win32 code is reported.
  report.dwWin32ExitCode = FErrCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : FWin32ErrorCode;
  report.dwServiceSpecificExitCode = FErrCode;
  // A failed report is only logged.
  if (!SetServiceStatus(FStatusHandle, &report))
    LogMessage(SysErrorMessage(GetLastError()));
}

// The logger is created once under FLoggerLock and named after the service. The message is written
// outside that lock, because the logger has a lock of its own.
void TService::LogMessage(const std::string& Message, DWORD EventType, std::int32_t Category,
                          std::int32_t ID) {
  TEventLogger* logger = nullptr;
  {
    std::lock_guard lock(FLoggerLock);
    if (!FEventLogger)
      FEventLogger = std::make_unique<TEventLogger>(Name());
    logger = FEventLogger.get();
  }
  logger->LogMessage(Message, EventType, static_cast<WORD>(Category), static_cast<DWORD>(ID));
}

// Collects the arguments as UTF-8, with a null entry becoming an empty string, then registers the
// control handler under the service's name. Without a status handle nothing can be reported, so
// the method only logs and returns. Otherwise it runs the service thread and blocks until that
// thread ends.
void TService::RunServiceMain(DWORD Argc, WCHAR** Argv) {
  for (DWORD i = 0; i < Argc; ++i)
    FParams.Add(Utf8(Argv[i] != nullptr ? std::u16string_view(Argv[i]) : std::u16string_view()));
  const TServiceController controller = GetServiceController();
  FStatusHandle = RegisterServiceCtrlHandlerW(Utf16(Name()).c_str(), controller);
  if (FStatusHandle == 0) {
    LogMessage(SysErrorMessage(GetLastError()));
    return;
  }
  StartServiceThread();
}

void TService::ForwardControlCode(DWORD CtrlCode) {
  std::lock_guard lock(FThreadLock);
  // Before the service thread exists and after it has ended no one would take the code.
  if (FServiceThread != nullptr)
    FServiceThread->PostControlCode(CtrlCode);
}

void TService::StartServiceThread() {
  try {
    SetStatus(csStartPending);
    // Reports the service stopped however the block below ends.
    struct TStoppedAtEnd {
      TService* Service;
      ~TStoppedAtEnd() { Service->SetStatus(csStopped); }
    } stoppedAtEnd{this};
    // The guards are destroyed in reverse order: the thread is unpublished, then freed, and only
    // then is stopped reported. The final report therefore comes after the thread is gone.
    TThreadPtr<TServiceThread> thread(new TServiceThread(this));
    // Unpublishes the thread before it is freed, however the block ends.
    struct TUnpublishAtEnd {
      TService* Service;
      ~TUnpublishAtEnd() {
        std::lock_guard lock(Service->FThreadLock);
        Service->FServiceThread = nullptr;
      }
    } unpublishAtEnd{this};
    {
      std::lock_guard lock(FThreadLock);
      // The thread is published under FThreadLock before Resume, so codes forwarded from now on
      // reach it. PostControlCode itself waits until the thread's queue exists.
      FServiceThread = thread.get();
    }
    thread->Resume();
    thread->WaitFor();
  } catch (const Exception& E) {
    LogMessage(Format(kServiceFailedOn, kExecuteWord, E.Message()));
  }
}

// The stop handler can refuse by clearing the flag. The thread then keeps running, and
// HandleControlCode restores the earlier status. Only an accepted stop terminates the thread;
// stopped itself is reported by StartServiceThread once the thread ends.
bool TService::HandleStop() {
  SetStatus(csStopPending);
  bool stopped = true;
  if (FOnStop)
    FOnStop(this, stopped);
  if (stopped)
    if (TServiceThread* thread = ServiceThread())
      thread->Terminate();
  return stopped;
}

// Paused is reported before blocking, because the service thread waits inside
// PauseUntilNextMessage and runs nothing else until a control code is queued.
bool TService::HandlePause() {
  SetStatus(csPausePending);
  bool paused = true;
  if (FOnPause)
    FOnPause(this, paused);
  if (paused) {
    SetStatus(csPaused);
    if (TServiceThread* thread = ServiceThread())
      thread->PauseUntilNextMessage();
  }
  return paused;
}

// A refused continue leaves the status at continue pending here, and HandleControlCode then
// restores the earlier status.
bool TService::HandleContinue() {
  SetStatus(csContinuePending);
  bool continued = true;
  if (FOnContinue)
    FOnContinue(this, continued);
  if (continued)
    SetStatus(csRunning);
  return continued;
}

void TService::HandleInterrogate() {
  ReportStatus();
}

void TService::HandleShutdown() {
  SetStatus(csStopPending);
  // The thread ends at shutdown whatever the event does.
  struct TTerminateAtEnd {
    TService* Service;
    ~TTerminateAtEnd() {
      if (TServiceThread* thread = Service->ServiceThread())
        thread->Terminate();
    }
  } terminateAtEnd{this};
  if (OnShutdown)
    OnShutdown(this);
}

// Every custom code is accepted and ignored.
bool TService::HandleCustomControl(DWORD) {
  return true;
}

// ---------------------------------------------------------------------------------------------
// TServiceThread

TServiceThread::TServiceThread(TService* Service) : TThread(true), FService(Service) {}

// Waits until the thread has made its queue, or has ended, because a thread message cannot be
// posted to a thread without a queue. It then posts the code and wakes a paused thread so that it
// checks its queue again.
void TServiceThread::PostControlCode(DWORD CtrlCode) {
  std::unique_lock lock(FQueueLock);
  FQueueChanged.wait(lock, [this] { return FQueueReady; });
  PostThreadMessageW(ThreadID(), CM_SERVICE_CONTROL_CODE, CtrlCode, 0);
  FQueueChanged.notify_all();
}

bool TServiceThread::Paused() const {
  std::lock_guard lock(FQueueLock);
  return FPaused;
}

// A paused service thread takes nothing until the next control code arrives; a code that came
// while the pause was being decided is already queued and ends the pause at once.
void TServiceThread::PauseUntilNextMessage() {
  std::unique_lock lock(FQueueLock);
  FPaused = true;
  // The predicate runs on the service thread that owns the queue, and it is rechecked at each
  // notification from PostControlCode. PM_NOREMOVE leaves the code for ProcessRequests to take.
  FQueueChanged.wait(lock, [] {
    MSG queued{};
    return PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE) != 0;
  });
  FPaused = false;
}

void TServiceThread::DoTerminate() {
  TThread::DoTerminate();
  // Control codes posted from now on go nowhere; no poster may wait for the queue any more.
  std::lock_guard lock(FQueueLock);
  FQueueReady = true;
  FQueueChanged.notify_all();
}

// Start pending is reported again from this thread. OnStart can refuse, which ends the thread.
// Otherwise the service runs OnExecute, or a blocking message loop until terminated, and then a
// non-blocking pass takes the codes still queued.
void TServiceThread::Execute() {
  // Makes the thread's queue, so that control codes posted from now on are kept.
  MSG first{};
  PeekMessageW(&first, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  {
    std::lock_guard lock(FQueueLock);
    FQueueReady = true;
    FQueueChanged.notify_all();
  }
  try {
    FService->SetStatus(csStartPending);
    bool started = true;
    if (FService->OnStart)
      FService->OnStart(FService, started);
    if (!started)
      return;
    try {
      FService->SetStatus(csRunning);
      if (FService->OnExecute)
        FService->OnExecute(FService);
      else
        ProcessRequests(true);
      // Takes whatever is still queued without waiting, then returns.
      ProcessRequests(false);
    } catch (const Exception& E) {
      // A failure after start is logged as "execute"; one during start, in the outer catch, as
      // "start".
      FService->LogMessage(Format(kServiceFailedOn, kExecuteWord, E.Message()));
    }
  } catch (const Exception& E) {
    FService->LogMessage(Format(kServiceFailedOn, kStartWord, E.Message()));
  }
}

// With WaitForMessage set, the loop blocks in GetMessage and ends on termination or on WM_QUIT
// (result 0), and a result of -1 raises the OS error. Without it, the loop takes only what is
// queued and returns once the queue is empty. A failing window message is logged with window
// details; a failing thread message gets a shorter entry.
void TServiceThread::ProcessRequests(bool WaitForMessage) {
  for (;;) {
    // A stop handled on this thread sets the flag, and the next pass returns here before waiting
    // again.
    if (Terminated() && WaitForMessage)
      return;
    MSG msg{};
    if (WaitForMessage) {
      const BOOL result = GetMessageW(&msg, nullptr, 0, 0);
      if (result == 0)
        return;
      if (result == -1)
        RaiseOSError(GetLastError());
    } else if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      return;
    }
    if (msg.hwnd != nullptr) {
      try {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } catch (const Exception& E) {
        LogWindowFailure(msg, E);
      }
    } else if (msg.message == CM_SERVICE_CONTROL_CODE) {
      HandleControlCode(static_cast<DWORD>(msg.wParam));
    } else {
      try {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } catch (const Exception& E) {
        FService->LogMessage(kThreadMessageFailure + E.Message());
      }
    }
  }
}

void TServiceThread::HandleControlCode(DWORD CtrlCode) {
  // The status before the code is remembered, so that a refused or failed action puts it back and
  // reports it again.
  const TCurrentStatus previous = FService->Status();
  try {
    bool answer = true;
    switch (CtrlCode) {
      case SERVICE_CONTROL_STOP:
        answer = FService->HandleStop();
        break;
      case SERVICE_CONTROL_PAUSE:
        answer = FService->HandlePause();
        break;
      case SERVICE_CONTROL_CONTINUE:
        answer = FService->HandleContinue();
        break;
      case SERVICE_CONTROL_INTERROGATE:
        FService->HandleInterrogate();
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        FService->HandleShutdown();
        break;
      default:
        answer = FService->HandleCustomControl(CtrlCode);
        break;
    }
    if (!answer)
      FService->SetStatus(previous);
  } catch (const Exception& E) {
    // A failed shutdown keeps its stop pending status: the thread ends all the same.
    if (CtrlCode != SERVICE_CONTROL_SHUTDOWN)
      FService->SetStatus(previous);
    // Codes 1 (stop) to 5 (shutdown) index ControlActionNames. Other codes are logged by number.
    if (CtrlCode >= SERVICE_CONTROL_STOP && CtrlCode <= SERVICE_CONTROL_SHUTDOWN)
      FService->LogMessage(Format(kServiceFailedOn, ControlActionNames[CtrlCode], E.Message()));
    else
      FService->LogMessage(
          Format(kServiceFailedInCustomMessage, static_cast<std::int32_t>(CtrlCode), E.Message()));
  }
}

// The entry holds the exception text, the handle as a number, the message code and the window's
// caption and class. Building it can fail itself, because WindowInfo calls into the window.
void TServiceThread::LogWindowFailure(const MSG& msg, const Exception& E) {
  try {
    const std::string text =
        kWindowFailure + E.Message() +
        "\nHWND=" + std::to_string(reinterpret_cast<std::uintptr_t>(msg.hwnd)) +
        "\nMESSAGE=" + std::to_string(msg.message) + "\n" + WindowInfo(msg.hwnd);
    FService->LogMessage(text);
  } catch (...) {
    // The diagnostic itself failed: a short entry instead.
    FService->LogMessage(kDiagnosticFailed);
  }
}

std::string WindowInfo(HWND Window) {
  // The buffer holds up to 250 characters plus the terminator, and longer texts are cut. A zero
  // return, meaning no text or failure, gives an empty string.
  constexpr int kCapacity = 251;
  // Asks the window for a text (its procedure may run and raise); "ОШИБКА!" when it raises.
  auto query = [Window](int (*call)(HWND, WCHAR*, int)) -> std::string {
    WCHAR buffer[kCapacity] = {};
    try {
      if (call(Window, buffer, kCapacity) == 0)
        return {};
      return Utf8(std::u16string_view(buffer));
    } catch (...) {
      return kQueryFailed;
    }
  };
  const std::string caption = query(&GetWindowTextW);
  const std::string className = query(&GetClassNameW);
  return "Заголовок окна = \"" + caption + "\"\nКласс окна = \"" + className + "\"";
}

// ---------------------------------------------------------------------------------------------
// Service application

TServiceApplication* ServiceApplication = nullptr;

// Indexed by control code: entry 0 is unused, and 1 (stop) through 5 (shutdown) follow.
const std::array<std::string, 6> ControlActionNames = {"",         "stop",        "pause",
                                                       "continue", "interrogate", "shutdown"};

TServiceStartThread::TServiceStartThread(TServiceTableEntryArray Services)
    : TThread(false), FServiceStartTable(std::move(Services)) {}

// Blocks until every service in the table has stopped. The return value is 0 on success or the
// last error code, which Run logs.
void TServiceStartThread::Execute() {
  if (StartServiceCtrlDispatcherW(FServiceStartTable->Entries.data()))
    SetReturnValue(0);
  else
    SetReturnValue(static_cast<int>(GetLastError()));
}

void TServiceStartThread::DoTerminate() {
  TThread::DoTerminate();
  // Ends the main thread's loop: every service has stopped, or the dispatcher never ran.
  PostMessageW(Application->Handle(), WM_QUIT, 0, 0);
}

// The logger is named after the program's file name. The end-session hook stays installed until
// the destructor removes it.
TServiceApplication::TServiceApplication(TComponent* AOwner)
    : TComponent(AOwner), FEventLogger(std::make_unique<TEventLogger>(FileNameOf(ParamStr(0)))) {
  Application->HookMainWindow(TWindowHook(this, &TServiceApplication::EndSessionHook));
}

// The logger goes first and the exception handler is cleared, because ApplicationExceptionHandler
// writes through that logger.
TServiceApplication::~TServiceApplication() {
  FEventLogger.reset();
  Application->OnException = nullptr;
  Application->UnhookMainWindow(TWindowHook(this, &TServiceApplication::EndSessionHook));
}

void TServiceApplication::Initialize() {
  Application->SetShowMainForm(false);
  // Without a display (a service started by the system) the application object is prepared
  // when the message loop needs it; installing and uninstalling then report on standard error.
  if (Application->HasDisplay()) {
    Application->Initialize();
    gApplicationPrepared = true;
  }
}

// The serving way runs the class library's message loop. A service started by the system has
// no display: its loop runs on Qt's offscreen platform, and the last-resort handler reports on
// standard error (the journal), as no one could close a message box there.
void TServiceApplication::PrepareMessageLoop() {
  // Runs at most once. Initialize has already prepared the application if it found a display.
  if (gApplicationPrepared)
    return;
  if (!Application->HasDisplay())
    Application->RunWithoutDisplay();
  Application->Initialize();
  gApplicationPrepared = true;
}

// ServiceTypeCode uses this count to decide between an own process and a shared one.
int TServiceApplication::ServiceCount() const {
  int count = 0;
  for (int i = 0; i < ComponentCount(); ++i)
    if (dynamic_cast<TService*>(Components(i)) != nullptr)
      ++count;
  return count;
}

void TServiceApplication::Run() {
  // The exit procedure is registered before either branch. INSTALL and UNINSTALL handle the
  // services and return without starting the dispatcher.
  AddExitProc(FinishServiceApplication);
  if (HasSwitch("INSTALL")) {
    RegisterAllServices(true, HasSwitch("SILENT"));
    return;
  }
  if (HasSwitch("UNINSTALL")) {
    RegisterAllServices(false, HasSwitch("SILENT"));
    return;
  }
  PrepareMessageLoop();
  Application->OnException = [this](TObject* Sender, const Exception& E) {
    ApplicationExceptionHandler(Sender, E);
  };
  // The table owns the UTF-16 names that the entries point into. It is shared with the start
  // thread, so both stay alive until the dispatcher returns. The extra last entry stays null to
  // end the table.
  auto table = std::make_shared<TServiceTable>();
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* service = dynamic_cast<TService*>(Components(i)))
      table->Names.push_back(Utf16(service->Name()));
  table->Entries.assign(table->Names.size() + 1, SERVICE_TABLE_ENTRYW{nullptr, nullptr});
  for (std::size_t i = 0; i < table->Names.size(); ++i)
    table->Entries[i] = SERVICE_TABLE_ENTRYW{table->Names[i].data(), &ServiceMainCallback};

  // Freed (after waiting for the dispatcher to return) however the loop ends.
  TThreadPtr<TServiceStartThread> startThread = TThread::Create<TServiceStartThread>(table);
  // Runs the main thread's loop until the application is terminated, for example by the WM_QUIT
  // that the start thread posts.
  while (!Application->Terminated())
    Application->HandleMessage();
  Application->Terminate();
  const int code = startThread->ReturnValue();
  // A nonzero code is the dispatcher's error, and it is logged as its trimmed system text.
  if (code != 0)
    FEventLogger->LogMessage(TrimmedSystemText(static_cast<DWORD>(code)));
}

void TServiceApplication::StartNamedService(DWORD Argc, WCHAR** Argv) {
  // Argv[0] names the service. The name comparison ignores case, and a name that matches no
  // component is ignored.
  if (Argc == 0 || Argv == nullptr || Argv[0] == nullptr)
    return;
  const std::string name = Utf8(std::u16string_view(Argv[0]));
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* service = dynamic_cast<TService*>(Components(i));
    if (service != nullptr && SameText(service->Name(), name)) {
      service->RunServiceMain(Argc, Argv);
      return;
    }
  }
}

bool TServiceApplication::EndSessionHook(TMessage& Message) {
  // Consumes only WM_ENDSESSION. Every other message passes on.
  return Message.Msg == WM_ENDSESSION;
}

void TServiceApplication::ApplicationExceptionHandler(TObject*, const Exception& E) {
  LogApplicationException(E);
}

void TServiceApplication::LogApplicationException(const Exception& E) {
  FEventLogger->LogMessage(E.Message(), EVENTLOG_ERROR_TYPE, 0, 0);
}

// Opens the manager once, and a failure to open it raises at once. Every service is tried even
// after one fails, with an error box per failure. A success box appears only when all succeeded
// and SILENT was not given.
void TServiceApplication::RegisterAllServices(bool Install, bool Silent) {
  bool success = true;
  const SC_HANDLE opened = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (opened == nullptr)
    RaiseOSError(GetLastError());
  const TScHandle manager(opened);
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* service = dynamic_cast<TService*>(Components(i));
    if (service == nullptr)
      continue;
    try {
      if (Install)
        InstallService(*service, manager.Get());
      else
        UninstallService(*service, manager.Get());
    } catch (const Exception& E) {
      success = false;
      ShowMessageBox(
          "Error",
          Format(Install ? kInstallFailed : kUninstallFailed, service->DisplayName(), E.Message()),
          mtError);
    }
  }
  if (success && !Silent)
    ShowMessageBox("Information", Install ? kInstalled : kUninstalled, mtInformation);
}

void TServiceApplication::InstallService(TService& Service, SC_HANDLE Manager) {
  const std::u16string path = Utf16(ProgramPath());
  // BeforeInstall runs before any value is read, so it can still change the name, account or tag.
  if (Service.BeforeInstall)
    Service.BeforeInstall(&Service);
  DWORD tag = Service.TagID();
  const std::u16string name = Utf16(Service.Name());
  const std::u16string displayName = Utf16(Service.DisplayName());
  const std::u16string loadGroup = Utf16(Service.LoadGroup());
  const std::u16string dependencies = BuildDependencyList(Service);
  const std::u16string startName = Utf16(Service.ServiceStartName());
  const std::u16string password = Utf16(Service.Password());
  const SC_HANDLE created = CreateServiceW(
      Manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, ServiceTypeCode(Service),
      StartTypeCode(Service), ErrorControlCode(Service), path.c_str(), loadGroup.c_str(),
      static_cast<std::int32_t>(tag) > 0 ? &tag : nullptr, dependencies.c_str(),
      startName.empty() ? nullptr : startName.c_str(), password.c_str());
  // The error is captured at once, before the following calls can change it.
  const DWORD error = GetLastError();
  // Whatever value the call left in the tag is stored back, even when the call failed.
  Service.SetTagID(tag);
  if (created == nullptr)
    RaiseOSError(error);
  const TScHandle service(created);
  if (!Service.AfterInstall)
    return;
  try {
    Service.AfterInstall(&Service);
  } catch (const Exception&) {
    // The registration is undone before the failure is reported.
    DeleteService(service.Get());
    throw;
  }
}

// AfterUninstall runs only after the service was opened and deleted, and the handle is already
// closed by then.
void TServiceApplication::UninstallService(TService& Service, SC_HANDLE Manager) {
  if (Service.BeforeUninstall)
    Service.BeforeUninstall(&Service);
  const SC_HANDLE opened = OpenServiceW(Manager, Utf16(Service.Name()).c_str(), SERVICE_ALL_ACCESS);
  if (opened == nullptr)
    RaiseOSError(GetLastError());
  {
    const TScHandle service(opened);
    if (!DeleteService(service.Get()))
      RaiseOSError(GetLastError());
  }
  if (Service.AfterUninstall)
    Service.AfterUninstall(&Service);
}

// Only arguments after the program name that start with '-' or '/' are considered. The rest of
// each is compared without case, so "/install" and "-INSTALL" both match INSTALL.
bool HasSwitch(const std::string& Switch) {
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string argument = ParamStr(i);
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/'))
      continue;
    if (SameText(std::string_view(argument).substr(1), Switch))
      return true;
  }
  return false;
}

// The dispatcher calls this entry point once for each service it starts.
void ServiceMainCallback(DWORD Argc, WCHAR** Argv) {
  ServiceApplication->StartNamedService(Argc, Argv);
}

// The exit procedure. Owned popups are hidden only when the application's window exists; then the
// application's components are freed, then the service application's components, which are the
// services.
void FinishServiceApplication() {
  if (gApplicationPrepared)
    ShowOwnedPopups(Application->Handle(), 0);
  Application->ShowHint = false;
  Application->Destroying();
  Application->DestroyComponents();
  if (ServiceApplication != nullptr) {
    ServiceApplication->Destroying();
    ServiceApplication->DestroyComponents();
  }
}

void CreateServiceApplication() {
  // Creates the service application only once; later calls keep the first one.
  if (ServiceApplication == nullptr)
    ServiceApplication = new TServiceApplication(nullptr);
}

void FreeServiceApplication() {
  delete ServiceApplication;
  ServiceApplication = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Codes for the control manager

DWORD ServiceTypeCode(const TService& Service) {
  // The service type indexes this table, so the enumeration must follow its order. Driver codes
  // are returned unchanged.
  static constexpr DWORD kTypes[] = {SERVICE_WIN32_OWN_PROCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_FILE_SYSTEM_DRIVER};
  DWORD code = kTypes[Service.ServiceType()];
  if (Service.ServiceType() != stWin32)
    return code;
  if (Service.Interactive())
    code |= SERVICE_INTERACTIVE_PROCESS;
  // With two services, own-process is replaced by share-process and the interactive bit is kept.
  if (ServiceApplication != nullptr && ServiceApplication->ServiceCount() >= 2)
    code = (code & ~SERVICE_WIN32_OWN_PROCESS) | SERVICE_WIN32_SHARE_PROCESS;
  return code;
}

DWORD StartTypeCode(const TService& Service) {
  static constexpr DWORD kStartTypes[] = {SERVICE_BOOT_START, SERVICE_SYSTEM_START,
                                          SERVICE_AUTO_START, SERVICE_DEMAND_START,
                                          SERVICE_DISABLED};
  const TStartType startType = Service.StartType();
  // Boot and system start apply only to device drivers. Any other service with either start type
  // is installed as auto start.
  if ((startType == stBoot || startType == stSystem) && Service.ServiceType() != stDevice)
    return SERVICE_AUTO_START;
  return kStartTypes[startType];
}

DWORD ErrorControlCode(const TService& Service) {
  static constexpr DWORD kErrorControls[] = {SERVICE_ERROR_IGNORE, SERVICE_ERROR_NORMAL,
                                             SERVICE_ERROR_SEVERE, SERVICE_ERROR_CRITICAL};
  // The error severity indexes the table, so the enumeration must follow its order.
  return kErrorControls[Service.ErrorSeverity()];
}

// Builds a list in which each name ends in a null, group names are prefixed with '+', and one more
// null closes the list. For example, A and group G give "A\0+G\0\0". No dependencies give an empty
// string, whose c_str() is a single null.
std::u16string BuildDependencyList(const TService& Service) {
  const TDependencies& dependencies = *Service.Dependencies();
  std::u16string list;
  for (int i = 0; i < dependencies.Count(); ++i) {
    const TDependency& item = *dependencies.Items(i);
    if (item.IsGroup())
      list += u'+';
    list += Utf16(item.Name());
    list += u'\0';
  }
  if (!list.empty())
    list += u'\0';
  return list;
}
