// Inside the service control manager layer: what a backend (systemd, in-process) provides.
// The API functions of WinSvc.h check their arguments and handles, then call the backend of
// the handle, or the process's current backend.
#pragma once

#include <string>

#include "WinSvc.h"
#include "WinSvcTesting.h"

namespace winsvc_detail {

using winsvc_testing::TInstalledService;
using winsvc_testing::TServiceFunction;

class TServiceBackend {
 public:
  virtual ~TServiceBackend() = default;

  // A failure a test asked for; ERROR_SUCCESS when the call may go on.
  virtual DWORD TakeFailure(TServiceFunction /*function*/) { return ERROR_SUCCESS; }

  // Whether the caller may open the control manager with these rights: ERROR_ACCESS_DENIED when
  // it may not, ERROR_SUCCESS otherwise.
  virtual DWORD CheckManagerAccess(DWORD /*access*/) { return ERROR_SUCCESS; }

  // Installs a checked service; fills the assigned tag when tagId is given. An error code or
  // ERROR_SUCCESS.
  virtual DWORD Install(const TInstalledService& service, DWORD* tagId) = 0;
  // Finds an installed service; its name as installed goes to canonicalName.
  virtual DWORD Find(const std::string& name, std::string& canonicalName) = 0;
  // Removes (or marks for removal) an installed service.
  virtual DWORD Remove(const std::string& canonicalName) = 0;
  // A handle to the service was opened or closed (a marked service goes with its last handle).
  virtual void HandleOpened(const std::string& /*canonicalName*/) {}
  virtual void HandleClosed(const std::string& /*canonicalName*/) {}

  // The dispatcher: runs on the calling thread until its services have stopped; sets the last
  // error and answers 0 on failure.
  virtual BOOL RunDispatcher(const SERVICE_TABLE_ENTRYW* table) = 0;
  virtual SERVICE_STATUS_HANDLE RegisterHandler(const std::string& name,
                                                LPHANDLER_FUNCTION handler) = 0;
  virtual BOOL SetStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) = 0;
};

TServiceBackend& InProcessBackend();
TServiceBackend& SystemdBackend();
// Makes backend the one new calls use.
void SelectBackend(TServiceBackend& backend);

// The entries of a dispatcher table up to its null entry, with names in UTF-8.
struct TTableEntry {
  std::string Name;
  LPSERVICE_MAIN_FUNCTIONW Proc;
};
std::vector<TTableEntry> ReadTable(const SERVICE_TABLE_ENTRYW* table);

}  // namespace winsvc_detail
