// The Windows service control manager API on Linux.
//
// Two backends, chosen per process. The default is systemd: installing a service writes and
// enables a unit file "<name>.service", the dispatcher talks to systemd through NOTIFY_SOCKET,
// SIGTERM arrives as the stop control and status reports become sd_notify messages. The
// in-process backend (WinSvcTesting.h) keeps services, starts and controls in memory for tests.
//
// Names are compared without regard to case, as Windows does. Names that would break a unit
// file name or line (empty, longer than 256 characters, holding "/", "\", control characters)
// are refused with ERROR_INVALID_NAME, display names and paths with line breaks or control
// characters with ERROR_INVALID_PARAMETER. The password never leaves the call.
#pragma once

#include <cstdint>
#include <string>

#include "Windows.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using SERVICE_STATUS_HANDLE = std::uintptr_t;  // 0 = failure
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, WCHAR** lpServiceArgVectors);

// One entry of a dispatcher table; the table ends with an entry whose name is null.
struct SERVICE_TABLE_ENTRYW {
  WCHAR* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Control codes.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Accepted controls.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

// Access rights.
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// A dependency list entry that starts with this character names a load order group.
constexpr WCHAR SC_GROUP_IDENTIFIERW = u'+';

// Opens the control manager of this computer: machineName null or empty (another computer is
// refused with RPC_S_SERVER_UNAVAILABLE), databaseName null or "ServicesActive" (another one:
// ERROR_DATABASE_DOES_NOT_EXIST). Rights that change the installed services (creating one,
// locking or changing the boot configuration, generic write or all access) are checked at once:
// without them the call fails with ERROR_ACCESS_DENIED. Null on failure, GetLastError says why.
SC_HANDLE OpenSCManagerW(const WCHAR* machineName, const WCHAR* databaseName, DWORD access);

// Installs a service. dependencies: a zero-separated list ending with two zeros, or null.
// Fails with ERROR_SERVICE_EXISTS when the name is installed, ERROR_SERVICE_MARKED_FOR_DELETE
// while an earlier one of that name waits for its removal. A tag is given only with a load order
// group (else ERROR_INVALID_PARAMETER).
SC_HANDLE CreateServiceW(SC_HANDLE manager, const WCHAR* serviceName, const WCHAR* displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, const WCHAR* binaryPathName,
                         const WCHAR* loadOrderGroup, DWORD* tagId, const WCHAR* dependencies,
                         const WCHAR* serviceStartName, const WCHAR* password);

// Opens an installed service; ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* serviceName, DWORD desiredAccess);

// Marks the service for removal; it goes once every handle to it is closed. A second call
// fails with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);

// Closes a handle of the control manager or of a service; ERROR_INVALID_HANDLE for anything
// else.
BOOL CloseServiceHandle(SC_HANDLE handle);

// Connects the process to the control manager and runs control requests on the calling thread;
// returns TRUE when every service of the table that was started has stopped. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started by the manager,
// ERROR_SERVICE_ALREADY_RUNNING when the process already runs a dispatcher, and
// ERROR_INVALID_PARAMETER for an empty table.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// Registers the control handler of a service of the running dispatcher's table; the handler
// runs on the dispatcher's thread. 0 on failure (ERROR_SERVICE_NOT_IN_EXE for a name outside
// the table).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* serviceName,
                                                  LPHANDLER_FUNCTION handler);

// Reports the status of a service. ERROR_INVALID_HANDLE for an unknown handle,
// ERROR_INVALID_DATA for a state outside SERVICE_STOPPED..SERVICE_PAUSED.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// The folder the systemd backend writes unit files into: /etc/systemd/system, unless the
// environment variable TARNWELL_SYSTEMD_UNIT_DIR or this call names another one. An empty
// folder returns to the default.
void SetServiceUnitFolder(std::string folder);
std::string ServiceUnitFolder();
