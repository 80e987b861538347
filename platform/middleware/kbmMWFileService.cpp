#include "kbmMWFileService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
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

[[noreturn]] void RaiseTooDeep() {
  throw EkbmMWException(
      Format("The path lies deeper than %d folders beneath the file service's root folder",
             kbmMWMaxFolderDepth));
}

[[noreturn]] void RaiseMissing(const std::string& name) {
  throw EkbmMWException(NamedFirst(name) + " does not exist");
}

std::string DeniedText(const std::string& operation, const std::string& name) {
  return Format("Access denied: %s of %s is not permitted", operation, Named(name));
}

[[noreturn]] void RaiseDenied(const std::string& operation, const std::string& name) {
  throw EkbmMWFileAccessDenied(DeniedText(operation, name));
}

void Require(const TkbmMWFileAccessPermissions& granted, TkbmMWFileAccessPermission right,
             const std::string& operation, const std::string& name) {
  if (!granted.contains(right))
    RaiseDenied(operation, name);
}

// The parts of a "/"-separated path, without empty parts and ".".
std::deque<std::string> SplitParts(const std::string& text) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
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
  for (auto& part : SplitParts(text)) {
    if (part == "..") {
      if (parts.empty())
        RaiseOutside(path);
      parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
  }
  // The entry itself and the folders it lies in.
  if (parts.size() > static_cast<std::size_t>(kbmMWMaxFolderDepth) + 1)
    RaiseTooDeep();
  std::string normalized;
  for (const auto& part : parts)
    normalized += (normalized.empty() ? "" : "/") + part;
  return normalized;
}

std::string JoinName(const std::string& folder, const std::string& name) {
  if (name.empty())
    return folder;
  return folder.empty() ? name : folder + "/" + name;
}

std::string LastPart(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------
// Resolution beneath the root folder
//
// A path is walked one part at a time from an open handle of the root folder. Folders on the way
// are opened without following links; a link met on the way or at the end is read and its text
// resolved by the walk itself: ".." never climbs above the root, and an absolute link counts
// only when it names a place inside the root's canonical path. Whatever is opened therefore lies
// beneath the root at the moment it is opened, however links are swapped meanwhile.

// Links followed in one resolution at most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The root folder, open.
struct RootFolder {
  UniqueFd Fd;            // invalid when the folder does not exist
  std::string Canonical;  // its canonical path, for absolute links
};

// Opens the root folder; Fd stays invalid, with errno, when it cannot be opened.
RootFolder TryOpenRoot(const std::string& rootPath) {
  RootFolder root;
  root.Fd = UniqueFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Fd.Valid())
    return root;
  char buffer[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(root.Fd.Get());
  const ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
  if (n > 0) {
    root.Canonical.assign(buffer, static_cast<std::size_t>(n));
  } else {
    std::error_code ec;
    root.Canonical = fs::canonical(rootPath, ec).string();
  }
  return root;
}

// The same for a request: a root folder that does not exist leaves Fd invalid; one that cannot
// be opened otherwise is an error.
RootFolder OpenRoot(const std::string& rootPath) {
  if (rootPath.empty())
    throw EkbmMWException("The file service has no root folder");
  RootFolder root = TryOpenRoot(rootPath);
  if (!root.Fd.Valid() && errno != ENOENT && errno != ENOTDIR)
    throw EkbmMWException(
        Format("The file service's root folder cannot be reached: %s", ErrnoText(errno)));
  return root;
}

// Where a resolution ended.
struct Located {
  int Error = 0;               // 0: Entry is open; ENOENT, ENOTDIR or another errno otherwise
  bool Outside = false;        // a link led outside the root
  bool FolderMissing = false;  // a folder on the way does not exist (Folder then is invalid)
  bool TooDeep = false;        // links led deeper than kbmMWMaxFolderDepth folders
  UniqueFd Folder;             // the folder holding the entry, open for reading
  std::string FolderName;      // its root-relative name
  std::string Leaf;            // the entry's name in Folder; "" when the path names Folder itself
  UniqueFd Entry;              // the entry, opened with the flags asked for
};

// The text of the link name in folder; nullopt with errno when it is none (EINVAL) or fails.
std::optional<std::string> ReadLink(int folder, const char* name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name, text.data(), text.size());
  if (n < 0)
    return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Walks name beneath the root and opens its entry with leafFlags (O_NOFOLLOW added). With
// createFolders, missing folders on the way are made. It holds a handle of every folder on the
// way (for ".." in links), at most kbmMWMaxFolderDepth of them. Never throws for what it finds;
// Error, Outside, FolderMissing and TooDeep tell.
Located TryLocate(const RootFolder& root, const std::string& name, int leafFlags,
                  bool createFolders) {
  Located result;
  if (!root.Fd.Valid()) {
    result.FolderMissing = !name.empty();
    result.Error = ENOENT;
    return result;
  }
  struct Step {
    UniqueFd Fd;
    std::string Name;
  };
  std::vector<Step> stack;
  stack.push_back({UniqueFd(::fcntl(root.Fd.Get(), F_DUPFD_CLOEXEC, 0)), ""});
  if (!stack.back().Fd.Valid()) {
    result.Error = errno;
    return result;
  }
  std::deque<std::string> todo = SplitParts(name);
  int links = 0;
  // Puts the link's text in front of what is left; false when it leads outside.
  const auto follow = [&](const std::string& text) {
    std::string rest = text;
    if (!rest.empty() && rest[0] == '/') {
      const std::string& top = root.Canonical;
      const bool under = !top.empty() && rest.compare(0, top.size(), top) == 0 &&
                         (rest.size() == top.size() || rest[top.size()] == '/' || top == "/");
      if (!under)
        return false;
      rest = rest.substr(top.size());
      stack.resize(1);
    }
    auto parts = SplitParts(rest);
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return true;
  };
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      if (stack.size() == 1) {
        result.Outside = true;
        return result;
      }
      stack.pop_back();
      continue;
    }
    const int folder = stack.back().Fd.Get();
    const bool last = todo.empty();
    // A part before the last is a folder to enter (or a link): none beyond the limit is made or
    // opened, whatever links add to the path.
    if (!last && stack.size() > static_cast<std::size_t>(kbmMWMaxFolderDepth)) {
      result.TooDeep = true;
      return result;
    }
    const int flags = last ? leafFlags : (O_RDONLY | O_DIRECTORY);
    UniqueFd fd(::openat(folder, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    std::optional<std::string> link;
    if (fd.Valid()) {
      struct stat st {};
      if ((flags & O_PATH) == 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        if (!last) {
          stack.push_back({std::move(fd), JoinName(stack.back().Name, part)});
          continue;
        }
        result.Entry = std::move(fd);
        result.Leaf = part;
        break;
      }
      link = ReadLink(fd.Get(), "");
    } else {
      const int error = errno;
      if (error == ENOENT && !last && createFolders) {
        if (::mkdirat(folder, part.c_str(), 0777) == 0 || errno == EEXIST) {
          todo.push_front(part);
          continue;
        }
        result.Error = errno;
        return result;
      }
      if (error != ELOOP && error != ENOTDIR) {
        result.Error = error;
        result.FolderMissing = !last && error == ENOENT;
        result.Leaf = part;
        if (last)
          break;
        return result;
      }
      link = ReadLink(folder, part.c_str());
      if (!link && errno == EINVAL && error == ENOTDIR) {
        // Not a link: a file where a folder is needed.
        result.Error = ENOTDIR;
        result.FolderMissing = !last;
        result.Leaf = part;
        if (last)
          break;
        return result;
      }
    }
    if (++links > kMaxLinks) {
      result.Error = ELOOP;
      return result;
    }
    if (!link) {
      // The entry changed between the two looks: look again.
      todo.push_front(part);
      continue;
    }
    if (!follow(*link)) {
      result.Outside = true;
      return result;
    }
  }
  result.FolderName = stack.back().Name;
  result.Folder = std::move(stack.back().Fd);
  if (!result.Entry.Valid() && result.Error == 0) {
    // The path names the folder reached itself.
    result.Entry = UniqueFd(::openat(result.Folder.Get(), ".", leafFlags | O_CLOEXEC));
    if (!result.Entry.Valid())
      result.Error = errno;
  }
  return result;
}

// The same for a request: a path that leads outside is refused, a failure other than a missing
// entry raised; a missing entry leaves Entry invalid with Error ENOENT or ENOTDIR.
Located Locate(const TkbmMWFileRef& file, int leafFlags, bool createFolders = false) {
  const RootFolder root = OpenRoot(file.Root);
  Located at = TryLocate(root, file.Name, leafFlags, createFolders);
  if (at.Outside)
    RaiseOutside(file.Given);
  if (at.TooDeep)
    RaiseTooDeep();
  if (at.Error == ELOOP)
    throw EkbmMWException(Format("Too many links on the way to %s", Named(file.Name)));
  if (at.Error != 0 && at.Error != ENOENT && at.Error != ENOTDIR)
    throw EkbmMWException(Format(at.Folder.Valid() ? "Cannot open %s: %s" : "Cannot reach %s: %s",
                                 Named(file.Name), ErrnoText(at.Error)));
  return at;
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
  bool IsDirectory = false;
  bool IsRegular = false;
  std::int64_t Size = 0;
  int Attributes = 0;
  Variant CreationTime = Variant::Null();
  TDateTime ModificationTime;
  TDateTime AccessTime;
};

// The status of what statx reported for the entry called name.
FileStatus StatusFrom(const struct statx& sx, const std::string& name) {
  FileStatus status;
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
  const std::string fileName = LastPart(name);
  if (!fileName.empty() && fileName[0] == '.')
    status.Attributes |= mwfaHidden;
  if ((sx.stx_mask & STATX_BTIME) != 0)
    status.CreationTime = Variant(ToDateTime(sx.stx_btime));
  status.ModificationTime = ToDateTime(sx.stx_mtime);
  status.AccessTime = ToDateTime(sx.stx_atime);
  return status;
}

// The status of an open entry.
FileStatus StatusOf(int fd, const std::string& name) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    throw EkbmMWException(
        Format("Cannot read the status of %s: %s", Named(name), ErrnoText(errno)));
  return StatusFrom(sx, name);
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

// Renames within open folders without replacing an existing target; EEXIST when there is one.
int RenameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // A file system without the flag: a hard link fails on an existing target just as well.
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0)
    return errno;
  ::unlinkat(fromFolder, from.c_str(), 0);
  return 0;
}

// Temporary upload files: ".upload-" and six letters or digits.
constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::size_t kTempRandomLength = 6;

bool IsTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomLength || !name.starts_with(kTempPrefix))
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
}

std::string RandomTempName() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempRandomLength; ++i)
    name += kLetters[pick(random)];
  return name;
}

// The caller of the request being served: the connection it came in on. A request served
// in-process has none; there the serving thread stands for the caller, numbered like a
// connection so that the two never share a number.
std::uint64_t CurrentCaller() {
  const std::uint64_t connection = kbmMWCurrentOrigin().Connection;
  if (connection != 0)
    return connection;
  thread_local const std::uint64_t caller = kbmMWNewConnectionId();
  return caller;
}

// The names in the folder open as fd, without "." and ".."; nullopt with errno when it cannot
// be read.
std::optional<std::vector<std::string>> FolderNames(int fd) {
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed >= 0 ? ::fdopendir(listed) : nullptr,
                                                ::closedir);
  if (!dir) {
    const int error = errno;
    if (listed >= 0)
      ::close(listed);
    errno = error;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  return names;
}

// Visits the folder open as firstFd, whose entries lie firstDepth folders beneath the root, and
// the subfolders that each visit names, depth first, without following links. visit(fd,
// relative) gets each folder open and its path relative to the first ("" for the first itself)
// and returns the names of its subfolders to enter. A folder whose entries would lie deeper
// than kbmMWMaxFolderDepth is not entered. The walk keeps its own stack of the open folders on
// the way, one handle each, rather than recursing on the thread's stack.
void WalkFolders(
    int firstFd, int firstDepth,
    const std::function<std::vector<std::string>(int fd, const std::string& relative)>& visit) {
  struct Level {
    UniqueFd Fd;
    std::string Relative;
    int Depth;
    std::vector<std::string> Subfolders;
    std::size_t Next = 0;
  };
  std::vector<Level> way;
  UniqueFd first(::fcntl(firstFd, F_DUPFD_CLOEXEC, 0));
  if (!first.Valid())
    throw EkbmMWException(Format("Cannot open a folder: %s", ErrnoText(errno)));
  auto subfolders = visit(first.Get(), "");
  way.push_back({std::move(first), "", firstDepth, std::move(subfolders)});
  while (!way.empty()) {
    Level& level = way.back();
    if (level.Next == level.Subfolders.size() || level.Depth >= kbmMWMaxFolderDepth) {
      way.pop_back();
      continue;
    }
    const std::string name = level.Subfolders[level.Next++];
    UniqueFd sub(
        ::openat(level.Fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid())
      continue;  // gone, or replaced by something else meanwhile
    std::string relative = JoinName(level.Relative, name);
    const int depth = level.Depth + 1;
    auto next = visit(sub.Get(), relative);
    way.push_back({std::move(sub), std::move(relative), depth, std::move(next)});
  }
}

}  // namespace

void TkbmMWFileServiceDefinition::SetBlockSize(int value) {
  if (value < 64)
    throw EkbmMWException("Invalid blocksize (min. 64 bytes)");
  FBlockSize = value;
}

// ---------------------------------------------------------------------------------------------
// File pool

// One upload between its blocks: its hidden temporary file, named by the root-relative folder
// that holds it (so that no handle is kept between blocks) and known by its identity, and the
// bytes received. The temporary file goes with the object unless the upload was put in place.
struct TkbmMWFilePool::Upload {
  Upload(std::string address, std::string root, std::string folder, std::string temp,
         const struct stat& st)
      : Address(std::move(address)),
        Root(std::move(root)),
        Folder(std::move(folder)),
        Temp(std::move(temp)),
        Device(st.st_dev),
        Inode(st.st_ino) {}
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload() {
    if (!Committed)
      Remove();
  }

  // The temporary file open for writing, found anew beneath the root; invalid when it is gone or
  // is no longer the file this upload made. folder receives the folder that holds it.
  UniqueFd OpenTemp(UniqueFd* folder = nullptr) const {
    const RootFolder root = TryOpenRoot(Root);
    Located at = TryLocate(root, Folder, O_RDONLY | O_DIRECTORY, false);
    if (!at.Entry.Valid())
      return UniqueFd();
    UniqueFd fd(::openat(at.Entry.Get(), Temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !IsOurs(st))
      return UniqueFd();
    if (folder != nullptr)
      *folder = std::move(at.Entry);
    return fd;
  }

  bool IsOurs(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_dev == Device && st.st_ino == Inode;
  }

  // Removes the temporary file; one that cannot be reached stays for the next start's cleanup.
  void Remove() const {
    const RootFolder root = TryOpenRoot(Root);
    const Located at = TryLocate(root, Folder, O_RDONLY | O_DIRECTORY, false);
    struct stat st {};
    if (at.Entry.Valid() &&
        ::fstatat(at.Entry.Get(), Temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOurs(st))
      ::unlinkat(at.Entry.Get(), Temp.c_str(), 0);
  }

  const std::string Address;  // the peer address of the connection that uploads
  const std::string Root;
  const std::string Folder;
  const std::string Temp;
  const dev_t Device;
  const ino_t Inode;
  // Lock orders the blocks of this upload; it guards Received and Committed.
  std::mutex Lock;
  std::int64_t Received = 0;
  bool Committed = false;
  // Guarded by the pool's FLock.
  std::chrono::steady_clock::time_point LastUsed;
};

TkbmMWFilePool::TkbmMWFilePool(TComponent* AOwner) : TComponent(AOwner) {
  FConnectionEndsHandle = TkbmMWConnectionEnds::Instance().Add(
      [this](std::uint64_t connection) { DropCaller(connection); });
}

TkbmMWFilePool::~TkbmMWFilePool() {
  TkbmMWConnectionEnds::Instance().Remove(FConnectionEndsHandle);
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
  const Located at = Locate(file, O_RDONLY | O_NONBLOCK);
  if (!at.Entry.Valid())
    RaiseMissing(file.Name);
  const int fd = at.Entry.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0)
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
    const ssize_t n = ::pread(fd, block.data() + done, block.size() - done,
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

std::vector<std::shared_ptr<TkbmMWFilePool::Upload>> TkbmMWFilePool::TakeAgedLocked() {
  std::vector<std::shared_ptr<Upload>> aged;
  const auto now = Now();
  for (auto it = FUploads.begin(); it != FUploads.end();) {
    if (now - it->second->LastUsed >= std::chrono::seconds(MaxAge)) {
      aged.push_back(std::move(it->second));
      it = FUploads.erase(it);
    } else {
      ++it;
    }
  }
  return aged;
}

void TkbmMWFilePool::BeginUpload(std::uint64_t caller, const TkbmMWFileRef& target,
                                 const std::string& address) {
  const UploadKey key{caller, target.Root, target.Name};
  // Objects that leave the pool are freed (their files removed) after its lock is released.
  std::vector<std::shared_ptr<Upload>> aged;
  // FLock is held by the callers of these.
  const auto allFull = [&] { return static_cast<int>(FUploads.size()) >= MaxUploads; };
  const auto addressFull = [&] {
    return std::count_if(FUploads.begin(), FUploads.end(), [&](const auto& entry) {
             return entry.second->Address == address;
           }) >= MaxUploadsPerAddress;
  };
  const auto refuseWhenFull = [&] {
    // Starting one's own upload over takes no further place.
    if (FUploads.contains(key) || (!allFull() && !addressFull()))
      return;
    for (auto& upload : TakeAgedLocked())
      aged.push_back(std::move(upload));
    if (allFull())
      throw EkbmMWException(
          Format("Cannot store %s: %d uploads are in progress, the most the service takes at "
                 "once; try again later",
                 Named(target.Name), MaxUploads));
    if (addressFull())
      throw EkbmMWException(
          Format("Cannot store %s: %d uploads from this address are in progress, the most the "
                 "service takes from one address at once; try again later",
                 Named(target.Name), MaxUploadsPerAddress));
  };
  {
    std::lock_guard lock(FLock);
    refuseWhenFull();
  }
  if (AutoCreateDirectories && !target.Root.empty()) {
    std::error_code ec;
    fs::create_directories(target.Root, ec);
  }
  const Located at = Locate(target, O_PATH, AutoCreateDirectories);
  if (at.FolderMissing && at.Error == ENOTDIR)
    throw EkbmMWException(Format("The folder of %s is not a folder", Named(target.Name)));
  if (at.FolderMissing || !at.Folder.Valid()) {
    if (AutoCreateDirectories)
      throw EkbmMWException(
          Format("Cannot create the folder of %s: %s", Named(target.Name), ErrnoText(at.Error)));
    throw EkbmMWException(Format("The folder of %s does not exist", Named(target.Name)));
  }
  if (at.Leaf.empty())
    throw EkbmMWException(NamedFirst(target.Name) + " is not a file");
  if (IsTempName(at.Leaf))
    throw EkbmMWException(
        Format("%s is a name the service keeps for uploads in progress", NamedFirst(target.Name)));
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    temp = RandomTempName();
    fd = UniqueFd(::openat(at.Folder.Get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno != EEXIST)
      break;
  }
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(errno)));
  fd.Reset();
  auto upload = std::make_shared<Upload>(address, target.Root, at.FolderName, temp, st);
  std::shared_ptr<Upload> dropped;
  std::lock_guard lock(FLock);
  refuseWhenFull();
  upload->LastUsed = Now();
  dropped = std::exchange(FUploads[key], std::move(upload));
  if (GarbageCollection && !FCollector.joinable() && !FStopCollector)
    FCollector = std::thread([this] { CollectorLoop(); });
}

std::shared_ptr<TkbmMWFilePool::Upload> TkbmMWFilePool::FindUpload(const UploadKey& key,
                                                                   const TkbmMWFileRef& target) {
  std::lock_guard lock(FLock);
  const auto it = FUploads.find(key);
  if (it == FUploads.end())
    throw EkbmMWException(Format("No upload of %s is in progress", Named(target.Name)));
  it->second->LastUsed = Now();
  return it->second;
}

void TkbmMWFilePool::DropUpload(const UploadKey& key, const std::shared_ptr<Upload>& upload) {
  std::shared_ptr<Upload> removed;  // freed after the lock is released
  std::lock_guard lock(FLock);
  const auto it = FUploads.find(key);
  if (it != FUploads.end() && it->second == upload) {
    removed = std::move(it->second);
    FUploads.erase(it);
  }
}

std::int64_t TkbmMWFilePool::WriteUpload(std::uint64_t caller, const TkbmMWFileRef& target,
                                         std::int64_t offset, std::span<const std::uint8_t> data) {
  const UploadKey key{caller, target.Root, target.Name};
  const auto upload = FindUpload(key, target);
  std::lock_guard uploadLock(upload->Lock);
  if (offset != upload->Received)
    throw EkbmMWException(Format("The upload of %s continues at offset %d, not at %d",
                                 Named(target.Name), upload->Received, offset));
  if (upload->Received + static_cast<std::int64_t>(data.size()) > MaxFileSize) {
    DropUpload(key, upload);
    throw EkbmMWException(
        Format("Cannot store %s: it is larger than %d bytes, the largest file "
               "the service takes",
               Named(target.Name), MaxFileSize));
  }
  const UniqueFd fd = upload->OpenTemp();
  if (!fd.Valid()) {
    DropUpload(key, upload);
    throw EkbmMWException(
        Format("The upload of %s was lost: its temporary file is gone", Named(target.Name)));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.Get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error = errno;
      // The part of the block that was written (up to a full disk, say) is taken back, so that
      // the file holds exactly the bytes acknowledged; an upload where that fails is dropped.
      if (::ftruncate(fd.Get(), static_cast<off_t>(upload->Received)) != 0)
        DropUpload(key, upload);
      throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  upload->Received += static_cast<std::int64_t>(done);
  {
    std::lock_guard lock(FLock);
    upload->LastUsed = Now();
  }
  return upload->Received;
}

std::int64_t TkbmMWFilePool::CommitUpload(std::uint64_t caller, const TkbmMWFileRef& target,
                                          bool mayReplace) {
  const UploadKey key{caller, target.Root, target.Name};
  const auto upload = FindUpload(key, target);
  // Whatever happens below, the upload is over: a failed one is dropped with its file.
  struct EndUpload {
    TkbmMWFilePool& Pool;
    const UploadKey& Key;
    const std::shared_ptr<Upload>& Which;
    ~EndUpload() { Pool.DropUpload(Key, Which); }
  } end{*this, key, upload};

  std::lock_guard uploadLock(upload->Lock);
  const Located at = Locate(target, O_PATH);
  if (at.FolderMissing || !at.Folder.Valid())
    throw EkbmMWException(Format("The folder of %s does not exist", Named(target.Name)));
  if (at.Leaf.empty())
    throw EkbmMWException(NamedFirst(target.Name) + " is not a file");
  struct stat existing {};
  const bool targetExists = at.Entry.Valid() && ::fstat(at.Entry.Get(), &existing) == 0;
  if (targetExists && !S_ISREG(existing.st_mode))
    throw EkbmMWException(NamedFirst(target.Name) + " is not a file");
  if (targetExists && !mayReplace)
    RaiseDenied("PUT over an existing file", target.Name);
  // A replaced file keeps its permissions; a new one gets those of any newly created file.
  const mode_t mode = targetExists ? (existing.st_mode & 07777) : (0666 & ~ProcessUmask());
  UniqueFd tempFolder;
  UniqueFd fd = upload->OpenTemp(&tempFolder);
  if (!fd.Valid())
    throw EkbmMWException(
        Format("The upload of %s was lost: its temporary file is gone", Named(target.Name)));
  if (::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0)
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(errno)));
  fd.Reset();
  int error = 0;
  if (mayReplace)
    error =
        ::renameat(tempFolder.Get(), upload->Temp.c_str(), at.Folder.Get(), at.Leaf.c_str()) == 0
            ? 0
            : errno;
  else
    error = RenameNoReplace(tempFolder.Get(), upload->Temp, at.Folder.Get(), at.Leaf);
  if (error == EEXIST)
    RaiseDenied("PUT over an existing file", target.Name);
  if (error != 0)
    throw EkbmMWException(Format("Cannot store %s: %s", Named(target.Name), ErrnoText(error)));
  upload->Committed = true;
  ::fsync(at.Folder.Get());
  return upload->Received;
}

void TkbmMWFilePool::DropCaller(std::uint64_t caller) {
  std::vector<std::shared_ptr<Upload>> dropped;  // their files go outside the lock
  std::lock_guard lock(FLock);
  for (auto it = FUploads.begin(); it != FUploads.end();) {
    if (std::get<0>(it->first) == caller) {
      dropped.push_back(std::move(it->second));
      it = FUploads.erase(it);
    } else {
      ++it;
    }
  }
}

void TkbmMWFilePool::CollectGarbage() {
  std::vector<std::shared_ptr<Upload>> dropped;  // their files go outside the lock
  std::lock_guard lock(FLock);
  dropped = TakeAgedLocked();
}

int TkbmMWFilePool::UploadCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FUploads.size());
}

int TkbmMWFilePool::RemoveLeftovers(const std::string& rootPath) {
  const RootFolder root = TryOpenRoot(rootPath);
  if (!root.Fd.Valid())
    return 0;
  std::set<std::pair<dev_t, ino_t>> owned;  // the temporary files of live uploads
  {
    std::lock_guard lock(FLock);
    for (const auto& [key, upload] : FUploads)
      owned.emplace(upload->Device, upload->Inode);
  }
  int removed = 0;
  // Folders are entered without following links, so only what lies beneath the root is seen;
  // uploads never lie deeper than paths may reach.
  WalkFolders(root.Fd.Get(), 0, [&](int folder, const std::string&) {
    std::vector<std::string> subfolders;
    for (const auto& child : FolderNames(folder).value_or(std::vector<std::string>{})) {
      struct stat st {};
      if (::fstatat(folder, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (S_ISDIR(st.st_mode))
        subfolders.push_back(child);
      else if (S_ISREG(st.st_mode) && IsTempName(child) &&
               !owned.contains({st.st_dev, st.st_ino}) && ::unlinkat(folder, child.c_str(), 0) == 0)
        ++removed;
    }
    return subfolders;
  });
  return removed;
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
  const struct {
    const char* Name;
    Variant (TkbmMWFileService::*Run)(const TVariantArray&);
    TkbmMWAccessPermission Right;
  } functions[] = {
      {"LIST", &TkbmMWFileService::List, mwapRead},
      {"STATUS", &TkbmMWFileService::Status, mwapRead},
      {"GET", &TkbmMWFileService::Get, mwapRead},
      {"PUT", &TkbmMWFileService::Put, mwapWrite},
      {"DELETE", &TkbmMWFileService::Delete, mwapWrite},
      {"RENAME", &TkbmMWFileService::Rename, mwapWrite},
      {"SETSTATUS", &TkbmMWFileService::SetStatus, mwapWrite},
  };
  for (const auto& function : functions)
    if (Func == function.Name) {
      Authorize(
          ClientIdent, function.Right, Func,
          !Args.empty() && Args[0].VarType() == TVarType::varString ? Args[0].AsString() : "");
      return (this->*function.Run)(Args);
    }
  return TkbmMWSimpleService::PerformFunction(Func, ClientIdent, Args);
}

void TkbmMWFileService::Authorize(const TkbmMWClientIdentity& ClientIdent,
                                  TkbmMWAccessPermission Right, const std::string& Func,
                                  const std::string& Path) {
  if (!AuthenticateOperations)
    return;
  TkbmMWAccessPermissions granted;
  if (OnAuthenticate)
    OnAuthenticate(this, ClientIdent, granted);
  if (!granted.contains(Right))
    throw EkbmMWIdentityRefused(
        DeniedText(Func, Path),
        Definition() != nullptr ? Format("%s of the service %s", Func, Definition()->ServiceName())
                                : Func);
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

TkbmMWFileRef TkbmMWFileService::Ref(const std::string& Path) const {
  const std::string& rootPath = FileDefinition().RootPath;
  if (rootPath.empty())
    throw EkbmMWException("The file service has no root folder");
  return TkbmMWFileRef{rootPath, NormalizePath(Path), Path};
}

TkbmMWFileAccessPermissions TkbmMWFileService::Granted(const std::string& Name) {
  TkbmMWFileAccessPermissions granted;
  if (OnFileAccess)
    OnFileAccess(this, Name, granted);
  return granted;
}

Variant TkbmMWFileService::List(const TVariantArray& Args) {
  const TkbmMWFileRef folder = Ref(Argument(Args, 0, "LIST").AsString());
  const bool subDirs = Given(Args, 1) && Args[1].AsBoolean();
  const Located at = Locate(folder, O_RDONLY | O_DIRECTORY);
  const auto granted = Granted(folder.Name);
  Require(granted, mwfapList, "LIST", folder.Name);
  if (subDirs)
    Require(granted, mwfapSubDirs, "LIST with subfolders", folder.Name);
  if (at.Error == ENOTDIR && !at.FolderMissing)
    throw EkbmMWException(NamedFirst(folder.Name) + " is not a folder");
  if (!at.Entry.Valid())
    RaiseMissing(folder.Name);
  TVariantArray entries =
      ListFolder(folder, at.Entry.Get(), JoinName(at.FolderName, at.Leaf), subDirs);
  std::sort(entries.begin(), entries.end(), [](const Variant& a, const Variant& b) {
    return a.AsArray()[0].AsString() < b.AsArray()[0].AsString();
  });
  return Variant(std::move(entries));
}

TVariantArray TkbmMWFileService::ListFolder(const TkbmMWFileRef& Folder, int FolderFd,
                                            const std::string& FolderName, bool SubDirs) {
  const auto& definition = FileDefinition();
  const RootFolder root = OpenRoot(Folder.Root);
  TVariantArray entries;
  // Lists one folder (relative to the listed one) and names the subfolders to enter.
  const auto listOne = [&](int fd, const std::string& relative) {
    const std::string shownName = JoinName(Folder.Name, relative);
    const std::string resolvedName = JoinName(FolderName, relative);
    const auto names = FolderNames(fd);
    if (!names)
      throw EkbmMWException(Format("Cannot list %s: %s", Named(shownName), ErrnoText(errno)));
    std::vector<std::string> enter;
    for (const auto& fileName : *names) {
      struct statx sx {};
      if (::statx(fd, fileName.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                  &sx) != 0)
        continue;  // gone meanwhile
      const bool isLink = S_ISLNK(sx.stx_mode);
      FileStatus status;
      if (isLink) {
        // A link is listed as what it leads to, and only when that lies inside the root.
        const Located target = TryLocate(root, JoinName(resolvedName, fileName), O_PATH, false);
        if (target.Outside || !target.Entry.Valid())
          continue;
        struct statx linked {};
        if (::statx(target.Entry.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME,
                    &linked) != 0)
          continue;
        status = StatusFrom(linked, fileName);
      } else {
        status = StatusFrom(sx, fileName);
      }
      if (!Listed(definition, status.Attributes))
        continue;
      entries.push_back(EntryOf(JoinName(relative, fileName), status));
      // Linked folders are listed but not entered: a link may lead back up and never end.
      if (SubDirs && status.IsDirectory && !isLink) {
        const auto granted = Granted(JoinName(shownName, fileName));
        if (granted.contains(mwfapList) && granted.contains(mwfapSubDirs))
          enter.push_back(fileName);
      }
    }
    return enter;
  };
  WalkFolders(FolderFd, static_cast<int>(SplitParts(FolderName).size()), listOne);
  return entries;
}

Variant TkbmMWFileService::Status(const TVariantArray& Args) {
  const TkbmMWFileRef file = Ref(Argument(Args, 0, "STATUS").AsString());
  const Located at = Locate(file, O_PATH);
  Require(Granted(file.Name), mwfapStatus, "STATUS", file.Name);
  if (!at.Entry.Valid())
    RaiseMissing(file.Name);
  return EntryOf(LastPart(file.Name), StatusOf(at.Entry.Get(), file.Name));
}

Variant TkbmMWFileService::Get(const TVariantArray& Args) {
  const TkbmMWFileRef file = Ref(Argument(Args, 0, "GET").AsString());
  const std::int64_t offset = Given(Args, 1) ? Args[1].AsInt64() : 0;
  Locate(file, O_PATH);  // a path that leads outside is refused before the handler hears of it
  Require(Granted(file.Name), mwfapGet, "GET", file.Name);
  std::int64_t size = 0;
  TBytes block =
      Pool().ReadBlock(file, offset, static_cast<std::size_t>(FileDefinition().BlockSize()), size);
  return Variant(TVariantArray{Variant(std::move(block)), Variant(size)});
}

Variant TkbmMWFileService::Put(const TVariantArray& Args) {
  const TkbmMWFileRef target = Ref(Argument(Args, 0, "PUT").AsString());
  const std::int64_t offset = Argument(Args, 1, "PUT").AsInt64();
  const TBytes data = Argument(Args, 2, "PUT").AsBytes();
  const bool last = Argument(Args, 3, "PUT").AsBoolean();
  const Located at = Locate(target, O_PATH);
  const auto granted = Granted(target.Name);
  Require(granted, mwfapPut, "PUT", target.Name);
  const int blockSize = FileDefinition().BlockSize();
  if (data.size() > static_cast<std::size_t>(blockSize))
    throw EkbmMWException(Format("A block of %u bytes exceeds the block size of %d bytes",
                                 static_cast<unsigned>(data.size()), blockSize));
  const std::uint64_t caller = CurrentCaller();
  if (offset == 0) {
    if (at.Entry.Valid()) {
      struct stat st {};
      if (::fstat(at.Entry.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw EkbmMWException(NamedFirst(target.Name) + " is not a file");
      Require(granted, mwfapOverwrite, "PUT over an existing file", target.Name);
    }
    Pool().BeginUpload(caller, target, kbmMWCurrentOrigin().Address);
  }
  const std::int64_t received = Pool().WriteUpload(caller, target, offset, data);
  if (!last)
    return Variant(received);
  return Variant(Pool().CommitUpload(caller, target, granted.contains(mwfapOverwrite)));
}

Variant TkbmMWFileService::Delete(const TVariantArray& Args) {
  const TkbmMWFileRef file = Ref(Argument(Args, 0, "DELETE").AsString());
  const Located at = Locate(file, O_PATH);
  Require(Granted(file.Name), mwfapDelete, "DELETE", file.Name);
  if (file.Name.empty() || (at.Entry.Valid() && at.Leaf.empty()))
    throw EkbmMWException(NamedFirst(file.Name) + " cannot be deleted");
  if (!at.Entry.Valid())
    RaiseMissing(file.Name);
  struct stat st {};
  if (::fstat(at.Entry.Get(), &st) != 0)
    throw EkbmMWException(Format("Cannot delete %s: %s", Named(file.Name), ErrnoText(errno)));
  if (::unlinkat(at.Folder.Get(), at.Leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    throw EkbmMWException(Format("Cannot delete %s: %s", Named(file.Name), ErrnoText(errno)));
  return Variant::Null();
}

Variant TkbmMWFileService::Rename(const TVariantArray& Args) {
  const TkbmMWFileRef from = Ref(Argument(Args, 0, "RENAME").AsString());
  const TkbmMWFileRef to = Ref(Argument(Args, 1, "RENAME").AsString());
  const Located source = Locate(from, O_PATH);
  const Located destination = Locate(to, O_PATH);
  Require(Granted(from.Name), mwfapRename, "RENAME", from.Name);
  Require(Granted(to.Name), mwfapRename, "RENAME", to.Name);
  if (from.Name.empty() || to.Name.empty() || source.Leaf.empty() || destination.Leaf.empty())
    throw EkbmMWException("The root folder cannot be renamed");
  if (!source.Entry.Valid())
    RaiseMissing(from.Name);
  if (!destination.Folder.Valid())
    throw EkbmMWException(Format("The folder of %s does not exist", Named(to.Name)));
  const int error =
      RenameNoReplace(source.Folder.Get(), source.Leaf, destination.Folder.Get(), destination.Leaf);
  if (error == EEXIST)
    throw EkbmMWException(Format("%s already exists", Named(to.Name)));
  if (error != 0)
    throw EkbmMWException(
        Format("Cannot rename %s to %s: %s", Named(from.Name), Named(to.Name), ErrnoText(error)));
  return Variant::Null();
}

Variant TkbmMWFileService::SetStatus(const TVariantArray& Args) {
  const TkbmMWFileRef file = Ref(Argument(Args, 0, "SETSTATUS").AsString());
  const Located at = Locate(file, O_PATH);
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
  if (!at.Entry.Valid())
    RaiseMissing(file.Name);
  const FileStatus status = StatusOf(at.Entry.Get(), file.Name);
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
  // The entry is changed where the resolution found it, never through a link.
  const int folder = at.Leaf.empty() ? at.Entry.Get() : at.Folder.Get();
  const char* leaf = at.Leaf.empty() ? "." : at.Leaf.c_str();
  if ((setAccess || setModification) && ::utimensat(folder, leaf, times, AT_SYMLINK_NOFOLLOW) != 0)
    throw EkbmMWException(
        Format("Cannot change the times of %s: %s", Named(file.Name), ErrnoText(errno)));
  if (setAttributes) {
    const mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;
    struct stat st {};
    if (::fstat(at.Entry.Get(), &st) != 0)
      throw EkbmMWException(
          Format("Cannot change the attributes of %s: %s", Named(file.Name), ErrnoText(errno)));
    mode_t mode = st.st_mode & 07777;
    if ((attributes & mwfaReadOnly) != 0)
      mode &= ~writeBits;
    else if ((status.Attributes & mwfaReadOnly) != 0)
      mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && ::fchmodat(folder, leaf, mode, AT_SYMLINK_NOFOLLOW) != 0)
      throw EkbmMWException(
          Format("Cannot change the attributes of %s: %s", Named(file.Name), ErrnoText(errno)));
  }
  return Variant::Null();
}
