/*
 * Implements the service control manager API calls on top of a backend. Most calls check their
 * handle and arguments, ask the backend for a failure a test requested, then hand the work to the
 * backend. Handles are heap objects recorded in a process-wide table; a call dereferences a handle
 * only after finding it there, and closing takes it out of the table before deleting it.
 * Manager-level calls use the process's current backend (systemd unless SelectBackend chose
 * another), while service calls use the backend stored in the handle, so a handle keeps the
 * backend that opened it. Failures set the last error through Fail and return null, 0 or FALSE.
 */
#include "WinSvc.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "WinSvcBackend.h"

// A handle of the control manager or of one service, bound to the backend that opened it.
struct SC_HANDLE__ {
  // Later calls on this handle go to this backend, not to the process's current one, even after
  // SelectBackend switches.
  winsvc_detail::TServiceBackend* Backend;
  bool IsManager;
  std::string ServiceName;  // as installed; empty for the manager
  bool Deleted = false;     // DeleteService went through this handle
};

namespace {

using winsvc_detail::TServiceBackend;
using winsvc_testing::TInstalledService;
using winsvc_testing::TServiceFunction;

// Counted in UTF-16 code units, because names are checked as u16string_view sizes.
constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::u16string_view kActiveDatabase = u"ServicesActive";

// Null until SelectBackend stores one; atomic so a switch made on one thread is seen by calls on
// others.
std::atomic<TServiceBackend*> gBackend{nullptr};

TServiceBackend& CurrentBackend() {
  TServiceBackend* backend = gBackend.load();
  return backend != nullptr ? *backend : winsvc_detail::SystemdBackend();
}

// The handles given out and not yet closed; a pointer is dereferenced only after it was found
// here. Guarded by its lock; any thread.
class THandleTable {
 public:
  // Ownership moves from the unique_ptr into the table; the raw pointer itself is the handle given
  // to the caller.
  SC_HANDLE Add(std::unique_ptr<SC_HANDLE__> handle) {
    std::lock_guard lock(FLock);
    SC_HANDLE raw = handle.release();
    FHandles.insert(raw);
    return raw;
  }
  bool Contains(SC_HANDLE handle) {
    std::lock_guard lock(FLock);
    return FHandles.contains(handle);
  }
  // Takes the handle out of the table; the caller deletes it.
  std::unique_ptr<SC_HANDLE__> Take(SC_HANDLE handle) {
    std::lock_guard lock(FLock);
    if (FHandles.erase(handle) == 0)
      return nullptr;
    // Erase found the pointer, so this call now owns it; a second Take of the same pointer returns
    // null, so two racing closes delete it only once.
    return std::unique_ptr<SC_HANDLE__>(handle);
  }

 private:
  std::mutex FLock;
  std::set<SC_HANDLE> FHandles;
};

THandleTable& Handles() {
  // Never freed, so the table stays valid during static destruction.
  static auto* handles = new THandleTable;
  return *handles;
}

// Fails a call: sets the last error and answers the given failure value.
template <typename T>
T Fail(DWORD code, T failure) {
  SetLastError(code);
  return failure;
}

bool HasControlCharacter(std::u16string_view text) {
  for (const char16_t ch : text)
    if (ch < 0x20 || ch == 0x7F)
      return true;
  return false;
}

// A service name usable as a unit file name and in every file line: not empty, not too long,
// no path separators, no control characters.
bool IsValidServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || HasControlCharacter(name))
    return false;
  // For example u"svc/a" or u"a\\b" is refused, since either would put a separator into a unit
  // file path.
  return name.find_first_of(u"/\\") == std::u16string_view::npos;
}

std::u16string_view View(const WCHAR* text) {
  // Null maps to an empty view, so the checks treat a null pointer and an empty string alike.
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// Splits a zero-separated list that ends with two zeros.
std::vector<std::u16string> SplitDependencies(const WCHAR* list) {
  std::vector<std::u16string> items;
  if (list == nullptr)
    return items;
  // Each item is read up to its zero, then the pointer skips that zero. Example u"a\0bc\0\0": "a"
  // advances 2, "bc" advances 3, then the second zero ends the loop. An empty item is never
  // produced.
  while (*list != u'\0') {
    std::u16string item(list);
    list += item.size() + 1;
    items.push_back(std::move(item));
  }
  return items;
}

bool IsKnownServiceType(DWORD type) {
  // The interactive flag is dropped only for the Win32 types; drivers are compared against the
  // whole value. So 0x110 is accepted while 0x101 is refused.
  const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  const bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  const bool driver = type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
  return win32 || driver;
}

// Checks the arguments of CreateServiceW and turns them into the service to install; an error
// code when they are not acceptable.
DWORD ReadCreateArguments(const WCHAR* serviceName, const WCHAR* displayName, DWORD serviceType,
                          DWORD startType, DWORD errorControl, const WCHAR* binaryPathName,
                          const WCHAR* loadOrderGroup, const DWORD* tagId,
                          const WCHAR* dependencies, const WCHAR* serviceStartName,
                          const WCHAR* password, TInstalledService& service) {
  if (serviceName == nullptr || !IsValidServiceName(serviceName))
    return ERROR_INVALID_NAME;
  if (binaryPathName == nullptr || *binaryPathName == u'\0')
    return ERROR_INVALID_PARAMETER;
  // DWORD is unsigned, so only upper bounds are needed: start types 0..4 and error control 0..3.
  if (!IsKnownServiceType(serviceType) || startType > SERVICE_DISABLED ||
      errorControl > SERVICE_ERROR_CRITICAL)
    return ERROR_INVALID_PARAMETER;
  const std::vector<std::u16string> dependencyList = SplitDependencies(dependencies);
  for (const std::u16string& dependency : dependencyList) {
    // front() is safe because SplitDependencies never yields an empty item. A group entry has its
    // "+" stripped before the name check, so "+" alone leaves an empty name and is refused.
    const bool group = dependency.front() == SC_GROUP_IDENTIFIERW;
    if (!IsValidServiceName(group ? std::u16string_view(dependency).substr(1) : dependency))
      return ERROR_INVALID_NAME;
  }
  const std::u16string_view texts[] = {View(displayName), View(binaryPathName),
                                       View(loadOrderGroup), View(serviceStartName)};
  for (const std::u16string_view text : texts)
    if (HasControlCharacter(text))
      return ERROR_INVALID_PARAMETER;
  if (tagId != nullptr && View(loadOrderGroup).empty())
    return ERROR_INVALID_PARAMETER;

  service.Name = Utf8(serviceName);
  // An empty or null display name falls back to the service name.
  service.DisplayName = View(displayName).empty() ? service.Name : Utf8(displayName);
  service.ServiceType = serviceType;
  service.StartType = startType;
  service.ErrorControl = errorControl;
  service.BinaryPathName = Utf8(binaryPathName);
  service.LoadOrderGroup = Utf8(View(loadOrderGroup));
  service.TagRequested = tagId != nullptr;
  for (const std::u16string& dependency : dependencyList)
    service.Dependencies.push_back(Utf8(dependency));
  if (serviceStartName != nullptr)
    service.ServiceStartName = Utf8(serviceStartName);
  // Only whether a password was given is kept; its text is not copied into the service.
  service.PasswordSet = !View(password).empty();
  return ERROR_SUCCESS;
}

// The handle if it is an open handle of the wanted kind, else null.
SC_HANDLE__* Checked(SC_HANDLE handle, bool manager) {
  // Contains runs before IsManager is read, so a pointer that is not in the table is never
  // dereferenced.
  if (handle == nullptr || !Handles().Contains(handle) || handle->IsManager != manager)
    return nullptr;
  return handle;
}

}  // namespace

namespace winsvc_detail {

void SelectBackend(TServiceBackend& backend) {
  gBackend.store(&backend);
}

std::vector<TTableEntry> ReadTable(const SERVICE_TABLE_ENTRYW* table) {
  std::vector<TTableEntry> entries;
  if (table == nullptr)
    return entries;
  for (; table->lpServiceName != nullptr; ++table)
    entries.push_back({Utf8(table->lpServiceName), table->lpServiceProc});
  return entries;
}

}  // namespace winsvc_detail

SC_HANDLE OpenSCManagerW(const WCHAR* machineName, const WCHAR* databaseName, DWORD access) {
  TServiceBackend& backend = CurrentBackend();
  // A requested failure wins over every argument check.
  if (const DWORD failure = backend.TakeFailure(TServiceFunction::sfOpenSCManager))
    return Fail<SC_HANDLE>(failure, nullptr);
  // Null or empty means this computer; any other machine name fails.
  if (!View(machineName).empty())
    return Fail<SC_HANDLE>(RPC_S_SERVER_UNAVAILABLE, nullptr);
  // A null database name means the active one; any other name must match kActiveDatabase exactly,
  // case included.
  if (databaseName != nullptr && View(databaseName) != kActiveDatabase)
    return Fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
  if (const DWORD denied = backend.CheckManagerAccess(access))
    return Fail<SC_HANDLE>(denied, nullptr);
  // A manager handle carries an empty service name.
  return Handles().Add(std::make_unique<SC_HANDLE__>(SC_HANDLE__{&backend, true, {}}));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const WCHAR* serviceName, const WCHAR* displayName,
                         DWORD /*desiredAccess*/, DWORD serviceType, DWORD startType,
                         DWORD errorControl, const WCHAR* binaryPathName,
                         const WCHAR* loadOrderGroup, DWORD* tagId, const WCHAR* dependencies,
                         const WCHAR* serviceStartName, const WCHAR* password) {
  SC_HANDLE__* checked = Checked(manager, true);
  if (checked == nullptr)
    return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  TServiceBackend& backend = *checked->Backend;
  if (const DWORD failure = backend.TakeFailure(TServiceFunction::sfCreateService))
    return Fail<SC_HANDLE>(failure, nullptr);
  TInstalledService service;
  if (const DWORD invalid = ReadCreateArguments(serviceName, displayName, serviceType, startType,
                                                errorControl, binaryPathName, loadOrderGroup, tagId,
                                                dependencies, serviceStartName, password, service))
    return Fail<SC_HANDLE>(invalid, nullptr);
  // tagId is passed through so the backend can fill in the assigned tag.
  if (const DWORD refused = backend.Install(service, tagId))
    return Fail<SC_HANDLE>(refused, nullptr);
  // Told before the handle exists, so the backend's count of open handles includes this one when a
  // later close drops it.
  backend.HandleOpened(service.Name);
  return Handles().Add(std::make_unique<SC_HANDLE__>(SC_HANDLE__{&backend, false, service.Name}));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* serviceName, DWORD /*desiredAccess*/) {
  SC_HANDLE__* checked = Checked(manager, true);
  if (checked == nullptr)
    return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  TServiceBackend& backend = *checked->Backend;
  if (const DWORD failure = backend.TakeFailure(TServiceFunction::sfOpenService))
    return Fail<SC_HANDLE>(failure, nullptr);
  if (serviceName == nullptr || !IsValidServiceName(serviceName))
    return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  std::string canonicalName;
  // Find gives back the name as installed; the handle keeps that spelling, so Remove and
  // HandleClosed get it whatever case the caller used.
  if (const DWORD missing = backend.Find(Utf8(serviceName), canonicalName))
    return Fail<SC_HANDLE>(missing, nullptr);
  backend.HandleOpened(canonicalName);
  return Handles().Add(std::make_unique<SC_HANDLE__>(SC_HANDLE__{&backend, false, canonicalName}));
}

BOOL DeleteService(SC_HANDLE service) {
  SC_HANDLE__* checked = Checked(service, false);
  if (checked == nullptr)
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  if (const DWORD failure = checked->Backend->TakeFailure(TServiceFunction::sfDeleteService))
    return Fail<BOOL>(failure, 0);
  // Deleted is per handle: another handle to the same service still reaches the backend, whose
  // Remove decides what a repeated deletion answers.
  if (checked->Deleted)
    return Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, 0);
  if (const DWORD refused = checked->Backend->Remove(checked->ServiceName))
    return Fail<BOOL>(refused, 0);
  // Set only after Remove succeeded, so a failed removal can be tried again through the same
  // handle.
  checked->Deleted = true;
  return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // The table lookup comes before Backend is read through the pointer.
  if (handle == nullptr || !Handles().Contains(handle))
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  if (const DWORD failure = handle->Backend->TakeFailure(TServiceFunction::sfCloseServiceHandle))
    return Fail<BOOL>(failure, 0);
  // Take looks again, since another thread may have closed the handle after the Contains check; a
  // null result means it lost that race.
  std::unique_ptr<SC_HANDLE__> closed = Handles().Take(handle);
  if (!closed)
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  // Only service handles are counted by the backend; manager handles need no notice.
  if (!closed->IsManager)
    closed->Backend->HandleClosed(closed->ServiceName);
  return 1;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  // ReadTable is empty both for a null table and for one whose first entry has a null name. No
  // test failure is consulted here.
  if (winsvc_detail::ReadTable(table).empty())
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  return CurrentBackend().RunDispatcher(table);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* serviceName,
                                                  LPHANDLER_FUNCTION handler) {
  TServiceBackend& backend = CurrentBackend();
  if (const DWORD failure = backend.TakeFailure(TServiceFunction::sfRegisterServiceCtrlHandler))
    return Fail<SERVICE_STATUS_HANDLE>(failure, 0);
  // A null name or handler is refused before the backend looks for the name in its dispatcher
  // table.
  if (serviceName == nullptr || handler == nullptr)
    return Fail<SERVICE_STATUS_HANDLE>(ERROR_INVALID_PARAMETER, 0);
  return backend.RegisterHandler(Utf8(serviceName), handler);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  TServiceBackend& backend = CurrentBackend();
  if (const DWORD failure = backend.TakeFailure(TServiceFunction::sfSetServiceStatus))
    return Fail<BOOL>(failure, 0);
  if (handle == 0)
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  if (status == nullptr)
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  // Valid states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7); for example 0 or 8 gives
  // ERROR_INVALID_DATA.
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return Fail<BOOL>(ERROR_INVALID_DATA, 0);
  // Handle 0 was refused above; whether any other value is known is for the backend to decide.
  return backend.SetStatus(handle, *status);
}
