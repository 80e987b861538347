#include <cstdlib>
#include <mutex>

#include "WinSvcBackend.h"

namespace {

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

// The unit folder set by SetServiceUnitFolder; guarded by gUnitFolderLock.
std::mutex gUnitFolderLock;
std::string gUnitFolder;

// The control manager is systemd. Not yet connected: installation is refused and the dispatcher
// connects to nothing.
class TSystemdManager final : public winsvc_detail::TServiceBackend {
 public:
  DWORD Install(const winsvc_detail::TInstalledService&, DWORD*) override {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  DWORD Find(const std::string&, std::string&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD Remove(const std::string&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  BOOL RunDispatcher(const SERVICE_TABLE_ENTRYW*) override {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  SERVICE_STATUS_HANDLE RegisterHandler(const std::string&, LPHANDLER_FUNCTION) override {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return 0;
  }
  BOOL SetStatus(SERVICE_STATUS_HANDLE, const SERVICE_STATUS&) override {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
};

}  // namespace

namespace winsvc_detail {

TServiceBackend& SystemdBackend() {
  static auto* manager = new TSystemdManager;
  return *manager;
}

}  // namespace winsvc_detail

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
  const char* redirected = std::getenv("TARNWELL_SYSTEMD_UNIT_DIR");
  return redirected != nullptr && *redirected != '\0' ? redirected : kDefaultUnitFolder;
}
