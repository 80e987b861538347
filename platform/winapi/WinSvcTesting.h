// The in-process service control manager: a test double that keeps installed services in
// memory and plays the manager's part towards a dispatcher of this process. Tests start
// services by name, send control codes, read every status report and make calls fail.
//
// All functions are safe from any thread. Waiting functions block on a condition variable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WinSvc.h"

namespace winsvc_testing {

// Switches the process to the in-process manager and forgets everything it held: installed
// services, status reports, failures to come, the dispatcher's permission. Waits for service
// threads of an earlier test to return first. The dispatcher may connect afterwards.
void UseInProcessServiceManager();
// Switches the process back to systemd.
void UseSystemdServiceManager();

// A service as CreateServiceW received it.
struct TInstalledService {
  std::string Name;
  std::string DisplayName;
  DWORD ServiceType = 0;
  DWORD StartType = 0;
  DWORD ErrorControl = 0;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  bool TagRequested = false;                    // a tag pointer was passed
  DWORD TagId = 0;                              // the tag assigned (0: none)
  std::vector<std::string> Dependencies;        // groups keep their leading "+"
  std::optional<std::string> ServiceStartName;  // absent when null was passed
  bool PasswordSet = false;  // a non-empty password was passed; its text is not kept
  bool MarkedForDelete = false;
};

// The installed services in the order of installation, including those marked for deletion
// whose handles are still open.
std::vector<TInstalledService> InstalledServices();
std::optional<TInstalledService> InstalledService(const std::string& name);

// Whether StartServiceCtrlDispatcherW may connect (default true); refused: it fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as in a process the manager did not start.
void AllowDispatcherConnect(bool allowed);
// Waits until a dispatcher runs; false when the time ran out.
bool WaitForDispatcher(std::chrono::milliseconds timeout);
// The thread inside StartServiceCtrlDispatcherW, 0 when none runs.
DWORD DispatcherThreadId();
// Makes the running dispatcher return TRUE, whatever its services do.
void EndDispatcher();
// Waits until the dispatcher has returned (or none ran); false when the time ran out.
bool WaitForDispatcherEnd(std::chrono::milliseconds timeout);

// Starts a service of the dispatcher's table as the manager does: its service main runs on a
// new thread with the arguments {name, args...}. The name is matched without regard to case and
// passed as given. Returns ERROR_SUCCESS, ERROR_SERVICE_REQUEST_TIMEOUT when no dispatcher runs,
// ERROR_SERVICE_DOES_NOT_EXIST for a name outside its table, ERROR_SERVICE_ALREADY_RUNNING while
// the service has not stopped since its last start.
DWORD StartService(const std::string& name, const std::vector<std::string>& args = {});

// Sends a control code as the manager does and returns once the handler has run on the
// dispatcher's thread. Returns ERROR_SUCCESS; ERROR_SERVICE_NOT_ACTIVE when the service has no
// handler or reported stopped; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while its last report is start
// or stop pending; ERROR_INVALID_SERVICE_CONTROL for stop, pause, continue or shutdown when its
// last report does not accept them. Interrogate and other codes always pass.
DWORD ControlService(const std::string& name, DWORD code);

// Every status report SetServiceStatus accepted for the service, in order, across its starts.
std::vector<SERVICE_STATUS> StatusReports(const std::string& name);
// Waits until the service's last report has the state; false when the time ran out.
bool WaitForState(const std::string& name, DWORD state, std::chrono::milliseconds timeout);
// Waits until the service's main has returned after its latest start; false on time-out.
bool WaitForServiceMainReturn(const std::string& name, std::chrono::milliseconds timeout);

// Calls that can be made to fail.
enum class TServiceFunction {
  sfOpenSCManager,
  sfCreateService,
  sfOpenService,
  sfDeleteService,
  sfCloseServiceHandle,
  sfRegisterServiceCtrlHandler,
  sfSetServiceStatus,
};
// The next call of the function fails with the error code and changes nothing.
void FailNext(TServiceFunction function, DWORD errorCode);

// The systemd dispatcher asks this, when SIGTERM arrives, whether the system is going down
// (shutdown control) or only the service is stopped (stop control). Empty: systemd's own
// answer.
void SetSystemShutdownProbe(std::function<bool()> probe);

}  // namespace winsvc_testing
