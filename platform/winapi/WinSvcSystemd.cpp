#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "SysUtils.h"
#include "WinSvcBackend.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
constexpr const char* kAutomaticStartTarget = "multi-user.target";
constexpr const char* kUnitFolderVariable = "TARNWELL_SYSTEMD_UNIT_DIR";

// The unit folder set by SetServiceUnitFolder; guarded by gUnitFolderLock.
std::mutex gUnitFolderLock;
std::string gUnitFolder;

// How the dispatcher tells a stop from the system's shutdown; replaced only by tests.
std::mutex gShutdownProbeLock;
std::function<bool()> gShutdownProbe;

// --- unit files ---

// A service name is a unit name here: letters, digits and ":_.-" only (systemd refuses the
// rest, and "@" would make a template).
bool IsUnitName(const std::string& name) {
  for (const char ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == ':' || ch == '_' || ch == '.' || ch == '-';
    if (!plain)
      return false;
  }
  return !name.empty();
}

// A value of a unit file line: "%" starts a specifier there, so it is doubled.
std::string UnitValue(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    out += ch;
    if (ch == '%')
      out += '%';
  }
  return out;
}

// Whether systemd runs a program at exactly this path from ExecStart: it refuses an executable
// path holding a quote or a backslash, escaped or not.
bool IsExecutablePathForUnit(const std::string& path) {
  return path.find_first_of("\"'\\") == std::string::npos;
}

// The program path as the one word of ExecStart: quoted, so a blank stays inside it, and "%"
// doubled so that it is no specifier. "$" stays as it is: systemd expands no variables in the
// executable's path. The path must pass IsExecutablePathForUnit.
std::string CommandWord(const std::string& path) {
  return "\"" + UnitValue(path) + "\"";
}

// The Linux user a service account names: none for the system account, the part after a
// domain prefix ("NT AUTHORITY\x", ".\x") otherwise; nullopt when no user name can be made.
std::optional<std::string> UnitUser(const std::optional<std::string>& account) {
  if (!account || account->empty() || SameText(*account, "LocalSystem"))
    return std::string();
  const std::size_t separator = account->find_last_of('\\');
  std::string user = separator == std::string::npos ? *account : account->substr(separator + 1);
  for (const char ch : user) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-';
    if (!plain)
      return std::nullopt;
  }
  if (user.empty())
    return std::nullopt;
  return user;
}

bool StartsAutomatically(DWORD startType) {
  return startType == SERVICE_AUTO_START || startType == SERVICE_BOOT_START ||
         startType == SERVICE_SYSTEM_START;
}

std::string UnitText(const winsvc_detail::TInstalledService& service, const std::string& user) {
  std::string dependsOn;
  for (const std::string& dependency : service.Dependencies) {
    // Load order groups have no counterpart here.
    if (dependency.front() == static_cast<char>(SC_GROUP_IDENTIFIERW))
      continue;
    dependsOn += (dependsOn.empty() ? "" : " ") + dependency + ".service";
  }
  std::string text = "[Unit]\nDescription=" + UnitValue(service.DisplayName) + "\n";
  if (!dependsOn.empty())
    text += "Requires=" + dependsOn + "\nAfter=" + dependsOn + "\n";
  text += "\n[Service]\nType=notify\nExecStart=" + CommandWord(service.BinaryPathName) + "\n";
  if (!user.empty())
    text += "User=" + user + "\n";
  text += "\n[Install]\nWantedBy=" + std::string(kAutomaticStartTarget) + "\n";
  return text;
}

DWORD ErrorOf(const std::error_code& error) {
  switch (error.value()) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// Runs "systemctl daemon-reload" so systemd sees a changed unit folder; only when systemd runs
// this machine and the folder is its own.
void ReloadSystemd(const std::string& folder) {
  if (sd_booted() <= 0 || folder != kDefaultUnitFolder)
    return;
  const char* argv[] = {"systemctl", "daemon-reload", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// --- dispatcher ---

std::atomic<int> gSignalPipe{-1};  // write end, for the SIGTERM and SIGINT handler

void OnTerminateSignal(int) {
  const int saved = errno;
  const char byte = 1;
  const int fd = gSignalPipe.load();
  if (fd >= 0) [[maybe_unused]]
    auto written = write(fd, &byte, 1);
  errno = saved;
}

bool SystemIsStopping() {
  {
    std::lock_guard lock(gShutdownProbeLock);
    if (gShutdownProbe)
      return gShutdownProbe();
  }
  // systemd's own word: the manager is "stopping" while the system goes down.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) >= 0) {
    sd_bus_set_method_call_timeout(bus, 2'000'000);
    char* state = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_get_property_string(
        bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.systemd1.Manager", "SystemState", &error, &state);
    const bool stopping = result >= 0 && state != nullptr && std::string(state) == "stopping";
    std::free(state);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (result >= 0)
      return stopping;
  }
  // Without the bus (it may be gone already late in a shutdown): a scheduled shutdown.
  return access("/run/systemd/shutdown/scheduled", F_OK) == 0;
}

std::string StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "Stopped";
    case SERVICE_START_PENDING:
      return "Starting";
    case SERVICE_STOP_PENDING:
      return "Stopping";
    case SERVICE_RUNNING:
      return "Running";
    case SERVICE_CONTINUE_PENDING:
      return "Continuing";
    case SERVICE_PAUSE_PENDING:
      return "Pausing";
    default:
      return "Paused";
  }
}

// The sd_notify message of a status report.
std::string NotifyText(const SERVICE_STATUS& status) {
  std::string text = "STATUS=" + StateText(status.dwCurrentState) + "\n";
  const bool pending = status.dwCurrentState == SERVICE_START_PENDING ||
                       status.dwCurrentState == SERVICE_STOP_PENDING ||
                       status.dwCurrentState == SERVICE_CONTINUE_PENDING ||
                       status.dwCurrentState == SERVICE_PAUSE_PENDING;
  if (status.dwCurrentState == SERVICE_RUNNING)
    text += "READY=1\n";
  if (status.dwCurrentState == SERVICE_STOP_PENDING)
    text += "STOPPING=1\n";
  if (pending && status.dwWaitHint > 0)
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.dwWaitHint} * 1000) + "\n";
  if (status.dwCurrentState == SERVICE_STOPPED) {
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
      text += "EXIT_STATUS=" + std::to_string(status.dwServiceSpecificExitCode) + "\n";
    else if (status.dwWin32ExitCode != ERROR_SUCCESS)
      text += "ERRNO=" + std::to_string(status.dwWin32ExitCode) + "\n";
  }
  return text;
}

class TSystemdManager final : public winsvc_detail::TServiceBackend {
 public:
  // --- installation ---

  DWORD Install(const winsvc_detail::TInstalledService& service, DWORD* /*tagId*/) override {
    if (!IsUnitName(service.Name))
      return ERROR_INVALID_NAME;
    for (const std::string& dependency : service.Dependencies) {
      const bool group = dependency.front() == static_cast<char>(SC_GROUP_IDENTIFIERW);
      if (!group && !IsUnitName(dependency))
        return ERROR_INVALID_NAME;
    }
    if (service.ServiceType == SERVICE_KERNEL_DRIVER ||
        service.ServiceType == SERVICE_FILE_SYSTEM_DRIVER)
      return ERROR_NOT_SUPPORTED;
    if (!IsExecutablePathForUnit(service.BinaryPathName))
      return ERROR_INVALID_PARAMETER;
    const std::optional<std::string> user = UnitUser(service.ServiceStartName);
    if (!user)
      return ERROR_INVALID_SERVICE_ACCOUNT;
    const std::string folder = ServiceUnitFolder();
    std::string existing;
    if (FindUnit(folder, service.Name, existing, false))
      return ERROR_SERVICE_EXISTS;

    const fs::path unit = fs::path(folder) / (service.Name + ".service");
    if (const DWORD failure = WriteUnit(unit, UnitText(service, *user)))
      return failure;
    if (StartsAutomatically(service.StartType)) {
      std::error_code error;
      const fs::path wants = fs::path(folder) / (std::string(kAutomaticStartTarget) + ".wants");
      fs::create_directories(wants, error);
      if (!error)
        fs::create_symlink(unit, wants / unit.filename(), error);
      if (error) {
        fs::remove(unit, error);
        return ErrorOf(error);
      }
    }
    ReloadSystemd(folder);
    return ERROR_SUCCESS;
  }

  // Changing the installed services means writing the unit folder: without the right to, the
  // manager does not open for such rights. Other failures (a missing folder) show at the step
  // that meets them.
  DWORD CheckManagerAccess(DWORD access) override {
    constexpr DWORD kChangingRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                      SC_MANAGER_MODIFY_BOOT_CONFIG | GENERIC_WRITE | GENERIC_ALL;
    if ((access & kChangingRights) == 0)
      return ERROR_SUCCESS;
    if (::access(ServiceUnitFolder().c_str(), W_OK | X_OK) == 0)
      return ERROR_SUCCESS;
    return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                               : ERROR_SUCCESS;
  }

  DWORD Find(const std::string& name, std::string& canonicalName) override {
    return FindUnit(ServiceUnitFolder(), name, canonicalName) ? ERROR_SUCCESS
                                                              : ERROR_SERVICE_DOES_NOT_EXIST;
  }

  DWORD Remove(const std::string& canonicalName) override {
    const std::string folder = ServiceUnitFolder();
    const fs::path unit = fs::path(folder) / (canonicalName + ".service");
    std::error_code error;
    fs::remove(fs::path(folder) / (std::string(kAutomaticStartTarget) + ".wants") / unit.filename(),
               error);
    if (!fs::remove(unit, error))
      return error ? ErrorOf(error) : ERROR_SERVICE_DOES_NOT_EXIST;
    ReloadSystemd(folder);
    return ERROR_SUCCESS;
  }

  // --- dispatcher ---

  BOOL RunDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return 0;
    }
    const std::vector<winsvc_detail::TTableEntry> entries = winsvc_detail::ReadTable(table);
    {
      std::lock_guard lock(FLock);
      if (FRunning) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return 0;
      }
      FRunning = true;
      FService = entries.front();
      FHandler = nullptr;
      FHandlerRegistered = false;
      FMainReturned = false;
      FLastState = 0;
      FLastAccepted = 0;
      FPendingControl = 0;
    }
    struct TRunningGuard {
      TSystemdManager& manager;
      ~TRunningGuard() {
        manager.FWake.store(-1);
        std::lock_guard lock(manager.FLock);
        manager.FRunning = false;
      }
    } running{*this};

    TSignalWatch watch;
    if (!watch.Open()) {
      SetLastError(ERROR_SERVICE_NO_THREAD);
      return 0;
    }
    FWake.store(watch.WakeFd());
    std::u16string name = Utf16(entries.front().Name);
    WCHAR* argv[] = {name.data(), nullptr};
    const LPSERVICE_MAIN_FUNCTIONW proc = entries.front().Proc;
    std::thread serviceThread;
    try {
      serviceThread = std::thread([this, proc, &argv] {
        proc(1, argv);
        {
          std::lock_guard lock(FLock);
          FMainReturned = true;
        }
        Wake();
      });
    } catch (const std::system_error&) {
      SetLastError(ERROR_SERVICE_NO_THREAD);
      return 0;
    }
    for (;;) {
      const TSignalWatch::TEvent event = watch.Wait();
      if (event == TSignalWatch::evTerminate)
        RequestControl(SystemIsStopping() ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP);
      if (const std::optional<std::pair<LPHANDLER_FUNCTION, DWORD>> control = TakeControl())
        control->first(control->second);
      // One service runs here: once its main has returned, it can do nothing more.
      std::lock_guard lock(FLock);
      if (FMainReturned)
        break;
    }
    serviceThread.join();
    FWake.store(-1);  // before the watch closes the descriptor
    return 1;
  }

  SERVICE_STATUS_HANDLE RegisterHandler(const std::string& name,
                                        LPHANDLER_FUNCTION handler) override {
    std::lock_guard lock(FLock);
    if (!FRunning || !SameText(name, FService.Name)) {
      SetLastError(ERROR_SERVICE_NOT_IN_EXE);
      return 0;
    }
    FHandler = handler;
    FHandlerRegistered = true;
    return kStatusHandle;
  }

  BOOL SetStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
    {
      std::lock_guard lock(FLock);
      if (handle != kStatusHandle || !FHandlerRegistered) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
    }
    // Before the service manager hears of it: what the service did meanwhile may have used a
    // library that took the stop signals.
    TSignalWatch::Retake();
    if (sd_notify(0, NotifyText(status).c_str()) <= 0) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return 0;
    }
    {
      std::lock_guard lock(FLock);
      FLastState = status.dwCurrentState;
      FLastAccepted = status.dwControlsAccepted;
    }
    Wake();  // a stop waiting for an accepting state, or the end of the service
    return 1;
  }

 private:
  static constexpr SERVICE_STATUS_HANDLE kStatusHandle = 1;

  // SIGTERM and SIGINT (a stop asked at the terminal) turned into a readable pipe, and a wake-up
  // for the dispatcher's own thread. Their earlier handling comes back when the watch closes.
  class TSignalWatch {
   public:
    enum TEvent { evTerminate, evWake };
    ~TSignalWatch() {
      for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        if (FInstalled[i])
          sigaction(kStopSignals[i], &FPrevious[i], nullptr);
      gSignalPipe.store(-1);
      for (const int fd : {FPipe[0], FPipe[1], FWake})
        if (fd >= 0)
          close(fd);
    }
    bool Open() {
      if (pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
      FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (FWake < 0)
        return false;
      gSignalPipe.store(FPipe[1]);
      const struct sigaction action = Action();
      for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        FInstalled[i] = sigaction(kStopSignals[i], &action, &FPrevious[i]) == 0;
        if (!FInstalled[i])
          return false;
      }
      return true;
    }
    // Sets the handlers again, while a watch is open, over any that a library set meanwhile: the
    // database client library takes both signals at its first attachment for a shutdown of its
    // own, which would race the program's orderly end.
    static void Retake() {
      if (gSignalPipe.load() < 0)
        return;
      const struct sigaction action = Action();
      for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
    }
    int WakeFd() const { return FWake; }
    // Blocks until a stop signal came or the dispatcher was woken.
    TEvent Wait() {
      for (;;) {
        pollfd fds[] = {{FPipe[0], POLLIN, 0}, {FWake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
          continue;  // EINTR
        if ((fds[0].revents & POLLIN) != 0) {
          char bytes[16];
          while (read(FPipe[0], bytes, sizeof bytes) > 0) {
          }
          return evTerminate;
        }
        if ((fds[1].revents & POLLIN) != 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto got = read(FWake, &count, sizeof count);
          return evWake;
        }
      }
    }

   private:
    static struct sigaction Action() {
      struct sigaction action {};
      action.sa_handler = OnTerminateSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      return action;
    }

    static constexpr int kStopSignals[] = {SIGTERM, SIGINT};
    int FPipe[2] = {-1, -1};
    int FWake = -1;
    bool FInstalled[std::size(kStopSignals)] = {};
    struct sigaction FPrevious[std::size(kStopSignals)] = {};
  };

  void Wake() {
    const int fd = FWake.load();
    if (fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = write(fd, &one, sizeof one);
    }
  }

  // A stop or shutdown waits until the service's last report accepts it (a service still
  // starting gets it once it runs).
  void RequestControl(DWORD code) {
    std::lock_guard lock(FLock);
    FPendingControl = code;
  }

  std::optional<std::pair<LPHANDLER_FUNCTION, DWORD>> TakeControl() {
    std::lock_guard lock(FLock);
    if (FPendingControl == 0 || FHandler == nullptr)
      return std::nullopt;
    const DWORD needed =
        FPendingControl == SERVICE_CONTROL_SHUTDOWN ? SERVICE_ACCEPT_SHUTDOWN : SERVICE_ACCEPT_STOP;
    const bool pending = FLastState == SERVICE_START_PENDING || FLastState == SERVICE_STOP_PENDING;
    if (FLastState == 0 || FLastState == SERVICE_STOPPED || pending ||
        (FLastAccepted & needed) == 0)
      return std::nullopt;
    const DWORD code = FPendingControl;
    FPendingControl = 0;
    return std::make_pair(FHandler, code);
  }

  // The unit of that name, whatever its case. Only a plain file counts as an installed
  // service: a symbolic link is an alias or a unit systemd keeps elsewhere, never ours to
  // remove. Any entry of the name, links included, blocks a new installation.
  static bool FindUnit(const std::string& folder, const std::string& name,
                       std::string& canonicalName, bool plainFilesOnly = true) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      const fs::path file = entry.path().filename();
      if (file.extension() != ".service" || !SameText(file.stem().string(), name))
        continue;
      if (plainFilesOnly && (entry.is_symlink(error) || !entry.is_regular_file(error)))
        continue;
      canonicalName = file.stem().string();
      return true;
    }
    return false;
  }

  // Writes the unit beside its final name and renames it into place, so a reader never sees
  // half a file.
  static DWORD WriteUnit(const fs::path& unit, const std::string& text) {
    const fs::path temporary = unit.string() + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) {
        const std::error_code error(errno, std::generic_category());
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return ErrorOf(error);
      }
    }
    std::error_code error;
    fs::permissions(temporary,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    error);
    fs::rename(temporary, unit, error);
    if (error) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return ErrorOf(error);
    }
    return ERROR_SUCCESS;
  }

  // FLock guards the members below except FWake (atomic: the service's threads wake the
  // dispatcher through it).
  std::mutex FLock;
  bool FRunning = false;
  winsvc_detail::TTableEntry FService{};
  LPHANDLER_FUNCTION FHandler = nullptr;
  bool FHandlerRegistered = false;
  bool FMainReturned = false;
  DWORD FLastState = 0;
  DWORD FLastAccepted = 0;
  DWORD FPendingControl = 0;
  std::atomic<int> FWake{-1};
};

}  // namespace

namespace winsvc_detail {

TServiceBackend& SystemdBackend() {
  static auto* manager = new TSystemdManager;
  return *manager;
}

}  // namespace winsvc_detail

namespace winsvc_testing {

void SetSystemShutdownProbe(std::function<bool()> probe) {
  std::lock_guard lock(gShutdownProbeLock);
  gShutdownProbe = std::move(probe);
}

}  // namespace winsvc_testing

void SetServiceUnitFolder(std::string folder) {
  std::lock_guard lock(gUnitFolderLock);
  gUnitFolder = std::move(folder);
}

std::string ServiceUnitFolder() {
  {
    std::lock_guard lock(gUnitFolderLock);
    if (!gUnitFolder.empty())
      return gUnitFolder;
  }
  const char* redirected = std::getenv(kUnitFolderVariable);
  return redirected != nullptr && *redirected != '\0' ? redirected : kDefaultUnitFolder;
}
