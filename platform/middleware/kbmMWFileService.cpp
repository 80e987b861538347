#include "kbmMWFileService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : FFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void Reset() {
    if (FFd >= 0)
      ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// A path as messages name it: quoted as the client knows it, or the root folder by name.
std::string Named(const std::string& name) {
  return name.empty() ? "the root folder" : "'" + name + "'";
}

// The same at the start of a message.
std::string NamedFirst(const std::string& name) {
  return name.empty() ? "The root folder" : "'" + name + "'";
}

[[noreturn]] void RaiseOutside(const std::string& path) {
  throw EkbmMWException(Format("Path '%s' lies outside the file service's root folder", path));
}

[[noreturn]] void RaiseMissing(const std::string& name) {
  throw EkbmMWException(NamedFirst(name) + " does not exist");
}

[[noreturn]] void RaiseDenied(const std::string& operation, const std::string& name) {
  throw EkbmMWFileAccessDenied(
      Format("Access denied: %s of %s is not permitted", operation, Named(name)));
}

void Require(const TkbmMWFileAccessPermissions& granted, TkbmMWFileAccessPermission right,
             const std::string& operation, const std::string& name) {
  if (!granted.contains(right))
    RaiseDenied(operation, name);
}

// The request path as a root-relative path with "/" between its parts and no "." or "..", or
// a refusal when it is absolute or climbs out of the root.
std::string NormalizePath(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw EkbmMWException("Invalid path: it holds a NUL character");
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  const bool driveLetter =
      text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if ((!text.empty() && text[0] == '/') || driveLetter)
    RaiseOutside(path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (parts.empty())
        RaiseOutside(path);
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normalized;
  for (const auto& part : parts)
    normalized += (normalized.empty() ? "" : "/") + part;
  return normalized;
}

// A canonical folder without a trailing separator.
fs::path WithoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path;
}

bool IsWithin(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p)
      return false;
  return true;
}

std::string JoinName(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Unix time to the class library's date-time (days since 1899-12-30), both in UTC.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

TDateTime ToDateTime(const statx_timestamp& t) {
  return TDateTime{kUnixEpochDays +
                   (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9) /
                       kSecondsPerDay};
}

timespec ToTimespec(TDateTime value) {
  const auto micros = static_cast<std::int64_t>(
      std::llround((value.Value - kUnixEpochDays) * kSecondsPerDay * 1e6));
  std::int64_t seconds = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 1000);
  return t;
}

struct FileStatus {
  bool Exists = false;
  bool IsDirectory = false;
  bool IsRegular = false;
  std::int64_t Size = 0;
  int Attributes = 0;
  Variant CreationTime = Variant::Null();
  TDateTime ModificationTime;
  TDateTime AccessTime;
};

// The entry's status (symbolic links followed); Exists False when there is none.
FileStatus StatusOf(const fs::path& local, const std::string& name) {
  struct statx sx {};
  FileStatus status;
  if (::statx(AT_FDCWD, local.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return status;
    throw EkbmMWException(
        Format("Cannot read the status of %s: %s", Named(name), ErrnoText(errno)));
  }
  status.Exists = true;
  status.IsDirectory = S_ISDIR(sx.stx_mode);
  status.IsRegular = S_ISREG(sx.stx_mode);
  status.Size = status.IsRegular ? static_cast<std::int64_t>(sx.stx_size) : 0;
  if (status.IsDirectory)
    status.Attributes |= mwfaDirectory;
  else if (status.IsRegular)
    status.Attributes |= mwfaArchive;
  else
    status.Attributes |= mwfaSysFile;
  if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    status.Attributes |= mwfaReadOnly;
  const std::string fileName = fs::path(name).filename().string();
  if (!fileName.empty() && fileName[0] == '.')
    status.Attributes |= mwfaHidden;
  if ((sx.stx_mask & STATX_BTIME) != 0)
    status.CreationTime = Variant(ToDateTime(sx.stx_btime));
  status.ModificationTime = ToDateTime(sx.stx_mtime);
  status.AccessTime = ToDateTime(sx.stx_atime);
  return status;
}

Variant EntryOf(const std::string& entryName, const FileStatus& status) {
  return Variant(TVariantArray{Variant(entryName), Variant(status.Size),
                               Variant(std::int32_t{status.Attributes}), status.CreationTime,
                               Variant(status.ModificationTime), Variant(status.AccessTime)});
}

bool Listed(const TkbmMWFileServiceDefinition& definition, int attributes) {
  if (definition.ListAttributesOptional)
    return (attributes & definition.ListAttributes) != 0;
  return (attributes & ~definition.ListAttributes) == 0;
}

// Arguments of a request.
const Variant& Argument(const TVariantArray& args, std::size_t index, const std::string& func) {
  if (index >= args.size())
    throw EkbmMWException(
        Format("Function '%s' needs argument %u", func, static_cast<unsigned>(index + 1)));
  return args[index];
}

bool Given(const TVariantArray& args, std::size_t index) {
  return index < args.size() && !args[index].IsEmpty() && !args[index].IsNull();
}

// The process's file creation mask, which new stored files honour like any created file.
mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// Renames without replacing an existing target; EEXIST when there is one.
int RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // A file system without the flag: a hard link fails on an existing target just as well.
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno;
  ::unlink(from.c_str());
  return 0;
}

void SyncFolder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid())
    ::fsync(fd.Get());
}

}  // namespace

void TkbmMWFileServiceDefinition::SetBlockSize(int value) {
  if (value < 64)
    throw EkbmMWException("Invalid blocksize (min. 64 bytes)");
  FBlockSize = value;
}

// ---------------------------------------------------------------------------------------------
// File pool

// One upload between its blocks: the hidden temporary file beside its target. The temporary
// file goes with the object unless the upload was put in place.
struct TkbmMWFilePool::Upload {
  Upload(UniqueFd fd, fs::path temp) : Fd(std::move(fd)), Temp(std::move(temp)) {}
  ~Upload() {
    if (!Committed)
      ::unlink(Temp.c_str());
  }

  UniqueFd Fd;
  const fs::path Temp;
  // Lock orders the blocks of this upload; it guards Received and Committed.
  std::mutex Lock;
  std::int64_t Received = 0;
  bool Committed = false;
  // Guarded by the pool's FLock.
  std::chrono::steady_clock::time_point LastUsed;
};

TkbmMWFilePool::TkbmMWFilePool(TComponent* AOwner) : TComponent(AOwner) {}

TkbmMWFilePool::~TkbmMWFilePool() {
  {
    std::lock_guard lock(FLock);
    FStopCollector = true;
  }
  FCollectorWake.notify_all();
  if (FCollector.joinable())
    FCollector.join();
}

TBytes TkbmMWFilePool::ReadBlock(const TkbmMWFileRef& file, std::int64_t offset, std::size_t count,
                                 std::int64_t& fileSize) {
  // Non-blocking, so that opening a pipe cannot hang the request; reads of regular files are
  // unaffected.
  const UniqueFd fd(::open(file.Local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR)
      RaiseMissing(file.Name);
    throw EkbmMWException(Format("Cannot open %s: %s", Named(file.Name), ErrnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    throw EkbmMWException(Format("Cannot read %s: %s", Named(file.Name), ErrnoText(errno)));
  if (!S_ISREG(st.st_mode))
    throw EkbmMWException(NamedFirst(file.Name) + " is not a file");
  fileSize = static_cast<std::int64_t>(st.st_size);
  if (offset < 0 || offset > fileSize)
    throw EkbmMWException(
        Format("Offset %d lies outside %s (%d bytes)", offset, Named(file.Name), fileSize));
  TBytes block(static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(count), fileSize - offset)));
  std::size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = ::pread(fd.Get(), block.data() + done, block.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw EkbmMWException(Format("Cannot read %s: %s", Named(file.Name), ErrnoText(errno)));
    if (n == 0)
      break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  block.resize(done);
  return block;
}

void TkbmMWFilePool::BeginUpload(const TkbmMWFileRef& target) {
  const fs::path folder = target.Local.parent_path();
  std::error_code ec;
  const auto folderStatus = fs::status(folder, ec);
  if (!fs::exists(folderStatus)) {
    if (!AutoCreateDirectories)
      throw EkbmMWException(Format("The folder of %s does not exist", Named(target.Name)));
    fs::create_directories(folder, ec);
    if (ec)
      throw EkbmMWException(
          Format("Cannot create the folder of %s: %s", Named(target.Name), ec.message()));
  } else if (!fs::is_directory(folderStatus)) {
    throw EkbmMWException(Format("The folder of %s is not a folder", Named(target.Name)));
  }
  std::string pattern = (folder / ".upload-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.Valid())
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(errno)));
  auto upload = std::make_shared<Upload>(std::move(fd), fs::path(pattern));
  std::shared_ptr<Upload> dropped;
  std::lock_guard lock(FLock);
  upload->LastUsed = Now();
  auto& slot = FUploads[target.Local];
  dropped = std::exchange(slot, std::move(upload));
  if (GarbageCollection && !FCollector.joinable() && !FStopCollector)
    FCollector = std::thread([this] { CollectorLoop(); });
}

std::shared_ptr<TkbmMWFilePool::Upload> TkbmMWFilePool::FindUpload(const TkbmMWFileRef& target) {
  std::lock_guard lock(FLock);
  const auto it = FUploads.find(target.Local);
  if (it == FUploads.end())
    throw EkbmMWException(Format("No upload of %s is in progress", Named(target.Name)));
  it->second->LastUsed = Now();
  return it->second;
}

std::int64_t TkbmMWFilePool::WriteUpload(const TkbmMWFileRef& target, std::int64_t offset,
                                         std::span<const std::uint8_t> data) {
  const auto upload = FindUpload(target);
  std::lock_guard uploadLock(upload->Lock);
  if (offset != upload->Received)
    throw EkbmMWException(Format("The upload of %s continues at offset %d, not at %d",
                                 Named(target.Name), upload->Received, offset));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(upload->Fd.Get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(errno)));
    done += static_cast<std::size_t>(n);
  }
  upload->Received += static_cast<std::int64_t>(done);
  {
    std::lock_guard lock(FLock);
    upload->LastUsed = Now();
  }
  return upload->Received;
}

std::int64_t TkbmMWFilePool::CommitUpload(const TkbmMWFileRef& target, bool mayReplace) {
  const auto upload = FindUpload(target);
  std::shared_ptr<Upload> ended;
  // Whatever happens below, the upload is over: a failed one is dropped with its file.
  struct EndUpload {
    TkbmMWFilePool& Pool;
    const TkbmMWFileRef& Target;
    const std::shared_ptr<Upload>& Which;
    ~EndUpload() {
      std::shared_ptr<Upload> removed;
      std::lock_guard lock(Pool.FLock);
      const auto it = Pool.FUploads.find(Target.Local);
      if (it != Pool.FUploads.end() && it->second == Which) {
        removed = std::move(it->second);
        Pool.FUploads.erase(it);
      }
    }
  } end{*this, target, upload};

  std::lock_guard uploadLock(upload->Lock);
  const int fd = upload->Fd.Get();
  struct stat existing {};
  const bool targetExists = ::stat(target.Local.c_str(), &existing) == 0;
  if (targetExists && !mayReplace)
    RaiseDenied("PUT over an existing file", target.Name);
  // A replaced file keeps its permissions; a new one gets those of any newly created file.
  const mode_t mode = targetExists ? (existing.st_mode & 07777) : (0666 & ~ProcessUmask());
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(errno)));
  int error = 0;
  if (mayReplace)
    error = ::rename(upload->Temp.c_str(), target.Local.c_str()) == 0 ? 0 : errno;
  else
    error = RenameNoReplace(upload->Temp, target.Local);
  if (error == EEXIST)
    RaiseDenied("PUT over an existing file", target.Name);
  if (error != 0)
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(error)));
  upload->Committed = true;
  SyncFolder(target.Local.parent_path());
  return upload->Received;
}

void TkbmMWFilePool::CollectGarbage() {
  std::vector<std::shared_ptr<Upload>> dropped;  // their files go outside the lock
  std::lock_guard lock(FLock);
  const auto now = Now();
  for (auto it = FUploads.begin(); it != FUploads.end();) {
    if (now - it->second->LastUsed >= std::chrono::seconds(MaxAge)) {
      dropped.push_back(std::move(it->second));
      it = FUploads.erase(it);
    } else {
      ++it;
    }
  }
}

int TkbmMWFilePool::UploadCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FUploads.size());
}

void TkbmMWFilePool::CollectorLoop() {
  std::unique_lock lock(FLock);
  const auto interval = std::chrono::seconds(std::max(1, GarbageInterval));
  while (!FCollectorWake.wait_for(lock, interval, [this] { return FStopCollector; })) {
    lock.unlock();
    CollectGarbage();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// File service

Variant TkbmMWFileService::PerformFunction(const std::string& Func,
                                           const TkbmMWClientIdentity& ClientIdent,
                                           TVariantArray& Args) {
  if (Func == "LIST")
    return List(Args);
  if (Func == "STATUS")
    return Status(Args);
  if (Func == "GET")
    return Get(Args);
  if (Func == "PUT")
    return Put(Args);
  if (Func == "DELETE")
    return Delete(Args);
  if (Func == "RENAME")
    return Rename(Args);
  if (Func == "SETSTATUS")
    return SetStatus(Args);
  return TkbmMWSimpleService::PerformFunction(Func, ClientIdent, Args);
}

const TkbmMWFileServiceDefinition& TkbmMWFileService::FileDefinition() const {
  const auto* definition = dynamic_cast<const TkbmMWFileServiceDefinition*>(Definition());
  if (definition == nullptr)
    throw EkbmMWException("The file service is not registered with a file service definition");
  return *definition;
}

TkbmMWFilePool& TkbmMWFileService::Pool() const {
  if (FilePool == nullptr)
    throw EkbmMWException("The file service has no file pool");
  return *FilePool;
}

TkbmMWFileRef TkbmMWFileService::Resolve(const std::string& Path) const {
  const std::string& rootPath = FileDefinition().RootPath;
  if (rootPath.empty())
    throw EkbmMWException("The file service has no root folder");
  const std::string name = NormalizePath(Path);
  std::error_code ec;
  const fs::path root = WithoutTrailingSeparator(fs::weakly_canonical(fs::absolute(rootPath), ec));
  if (ec)
    throw EkbmMWException(
        Format("The file service's root folder cannot be reached: %s", ec.message()));
  const fs::path resolved =
      WithoutTrailingSeparator(fs::weakly_canonical(name.empty() ? root : root / name, ec));
  if (ec)
    throw EkbmMWException(Format("Cannot reach '%s': %s", Path, ec.message()));
  if (!IsWithin(root, resolved))
    RaiseOutside(Path);
  // Still a link after resolving: one that leads nowhere yet, and might lead outside later.
  if (fs::is_symlink(fs::symlink_status(resolved, ec)))
    RaiseOutside(Path);
  return TkbmMWFileRef{resolved, name};
}

TkbmMWFileAccessPermissions TkbmMWFileService::Granted(const std::string& Name) {
  TkbmMWFileAccessPermissions granted;
  if (OnFileAccess)
    OnFileAccess(this, Name, granted);
  return granted;
}

Variant TkbmMWFileService::List(const TVariantArray& Args) {
  const TkbmMWFileRef folder = Resolve(Argument(Args, 0, "LIST").AsString());
  const bool subDirs = Given(Args, 1) && Args[1].AsBoolean();
  const auto granted = Granted(folder.Name);
  Require(granted, mwfapList, "LIST", folder.Name);
  if (subDirs)
    Require(granted, mwfapSubDirs, "LIST with subfolders", folder.Name);
  const FileStatus status = StatusOf(folder.Local, folder.Name);
  if (!status.Exists)
    RaiseMissing(folder.Name);
  if (!status.IsDirectory)
    throw EkbmMWException(NamedFirst(folder.Name) + " is not a folder");
  const fs::path root =
      WithoutTrailingSeparator(fs::weakly_canonical(fs::absolute(FileDefinition().RootPath)));
  TVariantArray entries;
  ListFolder(root, folder, "", subDirs, entries);
  std::sort(entries.begin(), entries.end(), [](const Variant& a, const Variant& b) {
    return a.AsArray()[0].AsString() < b.AsArray()[0].AsString();
  });
  return Variant(std::move(entries));
}

void TkbmMWFileService::ListFolder(const fs::path& Root, const TkbmMWFileRef& Folder,
                                   const std::string& Prefix, bool SubDirs,
                                   TVariantArray& Entries) {
  const auto& definition = FileDefinition();
  std::error_code ec;
  fs::directory_iterator it(Folder.Local, ec);
  if (ec)
    throw EkbmMWException(Format("Cannot list %s: %s", Named(Folder.Name), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& local = it->path();
    const std::string fileName = local.filename().string();
    const bool isLink = it->is_symlink(ec);
    if (isLink) {
      // A link is listed as what it leads to, and only when that lies inside the root.
      const fs::path target = fs::canonical(local, ec);
      if (ec || !IsWithin(Root, target))
        continue;
    }
    const TkbmMWFileRef child{local, JoinName(Folder.Name, fileName)};
    const FileStatus status = StatusOf(child.Local, child.Name);
    if (!status.Exists || !Listed(definition, status.Attributes))
      continue;
    const std::string entryName = JoinName(Prefix, fileName);
    Entries.push_back(EntryOf(entryName, status));
    // Linked folders are listed but not entered: a link may lead back up and never end.
    if (SubDirs && status.IsDirectory && !isLink) {
      const auto granted = Granted(child.Name);
      if (granted.contains(mwfapList) && granted.contains(mwfapSubDirs))
        ListFolder(Root, child, entryName, SubDirs, Entries);
    }
  }
  if (ec)
    throw EkbmMWException(Format("Cannot list %s: %s", Named(Folder.Name), ec.message()));
}

Variant TkbmMWFileService::Status(const TVariantArray& Args) {
  const TkbmMWFileRef file = Resolve(Argument(Args, 0, "STATUS").AsString());
  Require(Granted(file.Name), mwfapStatus, "STATUS", file.Name);
  const FileStatus status = StatusOf(file.Local, file.Name);
  if (!status.Exists)
    RaiseMissing(file.Name);
  return EntryOf(fs::path(file.Name).filename().string(), status);
}

Variant TkbmMWFileService::Get(const TVariantArray& Args) {
  const TkbmMWFileRef file = Resolve(Argument(Args, 0, "GET").AsString());
  const std::int64_t offset = Given(Args, 1) ? Args[1].AsInt64() : 0;
  Require(Granted(file.Name), mwfapGet, "GET", file.Name);
  std::int64_t size = 0;
  TBytes block =
      Pool().ReadBlock(file, offset, static_cast<std::size_t>(FileDefinition().BlockSize()), size);
  return Variant(TVariantArray{Variant(std::move(block)), Variant(size)});
}

Variant TkbmMWFileService::Put(const TVariantArray& Args) {
  const TkbmMWFileRef target = Resolve(Argument(Args, 0, "PUT").AsString());
  const std::int64_t offset = Argument(Args, 1, "PUT").AsInt64();
  const TBytes data = Argument(Args, 2, "PUT").AsBytes();
  const bool last = Argument(Args, 3, "PUT").AsBoolean();
  const auto granted = Granted(target.Name);
  Require(granted, mwfapPut, "PUT", target.Name);
  const int blockSize = FileDefinition().BlockSize();
  if (data.size() > static_cast<std::size_t>(blockSize))
    throw EkbmMWException(Format("A block of %u bytes exceeds the block size of %d bytes",
                                 static_cast<unsigned>(data.size()), blockSize));
  if (offset == 0) {
    const FileStatus existing = StatusOf(target.Local, target.Name);
    if (existing.Exists && !existing.IsRegular)
      throw EkbmMWException(NamedFirst(target.Name) + " is not a file");
    if (existing.Exists)
      Require(granted, mwfapOverwrite, "PUT over an existing file", target.Name);
    Pool().BeginUpload(target);
  }
  const std::int64_t received = Pool().WriteUpload(target, offset, data);
  if (!last)
    return Variant(received);
  return Variant(Pool().CommitUpload(target, granted.contains(mwfapOverwrite)));
}

Variant TkbmMWFileService::Delete(const TVariantArray& Args) {
  const TkbmMWFileRef file = Resolve(Argument(Args, 0, "DELETE").AsString());
  Require(Granted(file.Name), mwfapDelete, "DELETE", file.Name);
  if (file.Name.empty())
    throw EkbmMWException("The root folder cannot be deleted");
  const FileStatus status = StatusOf(file.Local, file.Name);
  if (!status.Exists)
    RaiseMissing(file.Name);
  const int result =
      status.IsDirectory ? ::rmdir(file.Local.c_str()) : ::unlink(file.Local.c_str());
  if (result != 0)
    throw EkbmMWException(Format("Cannot delete %s: %s", Named(file.Name), ErrnoText(errno)));
  return Variant::Null();
}

Variant TkbmMWFileService::Rename(const TVariantArray& Args) {
  const TkbmMWFileRef from = Resolve(Argument(Args, 0, "RENAME").AsString());
  const TkbmMWFileRef to = Resolve(Argument(Args, 1, "RENAME").AsString());
  Require(Granted(from.Name), mwfapRename, "RENAME", from.Name);
  Require(Granted(to.Name), mwfapRename, "RENAME", to.Name);
  if (from.Name.empty() || to.Name.empty())
    throw EkbmMWException("The root folder cannot be renamed");
  if (!StatusOf(from.Local, from.Name).Exists)
    RaiseMissing(from.Name);
  const int error = RenameNoReplace(from.Local, to.Local);
  if (error == EEXIST)
    throw EkbmMWException(Format("%s already exists", Named(to.Name)));
  if (error != 0)
    throw EkbmMWException(
        Format("Cannot rename %s to %s: %s", Named(from.Name), Named(to.Name), ErrnoText(error)));
  return Variant::Null();
}

Variant TkbmMWFileService::SetStatus(const TVariantArray& Args) {
  const TkbmMWFileRef file = Resolve(Argument(Args, 0, "SETSTATUS").AsString());
  const auto granted = Granted(file.Name);
  const bool setCreation = Given(Args, 1);
  const bool setModification = Given(Args, 2);
  const bool setAccess = Given(Args, 3);
  const bool setAttributes = Given(Args, 4);
  const struct {
    bool Wanted;
    TkbmMWFileAccessPermission Right;
    const char* What;
  } changes[] = {
      {setCreation, mwfapSetStatusCreationTime, "SETSTATUS of the creation time"},
      {setModification, mwfapSetStatusModificationTime, "SETSTATUS of the modification time"},
      {setAccess, mwfapSetStatusAccessTime, "SETSTATUS of the access time"},
      {setAttributes, mwfapSetStatusAttributes, "SETSTATUS of the attributes"},
  };
  bool anything = false;
  for (const auto& change : changes) {
    if (change.Wanted)
      Require(granted, change.Right, change.What, file.Name);
    anything = anything || change.Wanted;
  }
  // Nothing to change still needs some right to change something.
  if (!anything && !granted.contains(mwfapSetStatusCreationTime) &&
      !granted.contains(mwfapSetStatusModificationTime) &&
      !granted.contains(mwfapSetStatusAccessTime) && !granted.contains(mwfapSetStatusAttributes))
    RaiseDenied("SETSTATUS", file.Name);
  const FileStatus status = StatusOf(file.Local, file.Name);
  if (!status.Exists)
    RaiseMissing(file.Name);
  if (setCreation)
    throw EkbmMWException(
        Format("The creation time of %s cannot be changed on this system", Named(file.Name)));
  // Values are read before anything changes, so that a bad one changes nothing.
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (setAccess)
    times[0] = ToTimespec(Args[3].AsDateTime());
  if (setModification)
    times[1] = ToTimespec(Args[2].AsDateTime());
  const int attributes = setAttributes ? Args[4].AsInteger() : 0;
  if ((setAccess || setModification) && ::utimensat(AT_FDCWD, file.Local.c_str(), times, 0) != 0)
    throw EkbmMWException(
        Format("Cannot change the times of %s: %s", Named(file.Name), ErrnoText(errno)));
  if (setAttributes) {
    std::error_code ec;
    const auto writeBits =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((attributes & mwfaReadOnly) != 0)
      fs::permissions(file.Local, writeBits, fs::perm_options::remove, ec);
    else if ((status.Attributes & mwfaReadOnly) != 0)
      fs::permissions(file.Local, fs::perms::owner_write, fs::perm_options::add, ec);
    if (ec)
      throw EkbmMWException(
          Format("Cannot change the attributes of %s: %s", Named(file.Name), ec.message()));
  }
  return Variant::Null();
}
