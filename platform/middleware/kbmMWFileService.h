// The middleware's file service: instances of a file service class list, inspect, read, store,
// delete and rename files and change their times and attributes under the root folder of their
// definition; the file pool holds what outlives one request (uploads in progress).
//
// Functions (exact upper-case names). Arguments are the request's variants in this order; one
// in brackets may be left out:
//   "LIST"      Folder, [SubDirs: boolean, default False]
//               -> array of entries, sorted by name. With SubDirs the entries of every subfolder
//                  follow too, named relative to Folder ("sub/a.frx"), down to the depth limit
//                  below: folders deeper than that are listed but not entered.
//   "STATUS"    Path -> one entry
//   "GET"       Path, [Offset: integer, default 0]
//               -> array [Data: bytes, Size: 64-bit integer]: at most BlockSize bytes of the
//                  file from Offset (none at its end) and the file's whole size. An offset past
//                  the end is an error.
//   "PUT"       Path, Offset: integer, Data: bytes (at most BlockSize), Last: boolean
//               -> the number of bytes received so far (64-bit integer). Offset 0 starts an
//                  upload of the caller, also over its own one in progress; every later block
//                  continues the caller's upload of that path at exactly the bytes received so
//                  far. The caller is the connection the request came in on, so uploads of
//                  one path from two connections never mix: each has its own hidden temporary
//                  file beside the target, and its block with Last True renames it into place
//                  in one step. Until then the target stays as it was; the last upload to
//                  finish is the one stored, with exactly the bytes acknowledged: a block that
//                  cannot be written whole (a full disk) is taken back and refused, and may be
//                  sent again. The uploads of a connection are dropped with their temporary
//                  files when it ends, and so is any upload without a block for MaxAge seconds
//                  of the pool; one that grows past the pool's MaxFileSize is refused and
//                  dropped; no more than MaxUploads are in progress at once, at most
//                  MaxUploadsPerAddress of them from one peer address. Names beginning with
//                  ".upload-" belong to temporary files and cannot be stored.
//   "DELETE"    Path -> Null. A file or an empty folder.
//   "RENAME"    Path, NewPath -> Null. NewPath must not exist yet.
//   "SETSTATUS" Path, CreationTime, ModificationTime, AccessTime: date-time or Null,
//               Attributes: integer or Null -> Null. Null leaves that value as it is. Only the
//               read-only attribute can be changed; the others follow from the kind of entry
//               and its name. The file system keeps no settable creation time: a request that
//               sets one fails and changes nothing.
//
// Entry: array [Name: text, Size: 64-bit integer, Attributes: integer, CreationTime,
// ModificationTime, AccessTime: date-time in UTC]; CreationTime is Null where the file system
// does not record it. Attributes: 1 read-only (no write permission bit at all), 2 hidden (a name
// that begins with "."), 4 system (a device, pipe or socket), 16 directory, 32 archive (a regular
// file).
//
// Paths are relative to RootPath, their parts separated by "/" or "\"; "" and "." name the root
// folder. A path names an entry in at most kbmMWMaxFolderDepth folders beneath the root folder;
// a deeper one is refused before anything is created or opened. Every path is confined to the
// root folder: a path that is absolute ("/x", "\x",
// "C:\x"), climbs out with "..", or reaches outside through a symbolic link is refused, and so is
// every path while RootPath is empty. Paths are resolved one part at a time beneath an open
// handle of the root folder, never following a link the resolution has not read and checked
// itself, so a link swapped in while a request runs cannot lead outside either. Messages name
// paths as the client gave them (the root folder by name), never by the server's own folders.
//
// Authentication: with AuthenticateOperations set, the instance asks OnAuthenticate before every
// operation, starting from an empty set, and runs LIST, STATUS and GET only with mwapRead granted
// and PUT, DELETE, RENAME and SETSTATUS only with mwapWrite; otherwise it raises
// EkbmMWIdentityRefused ("Access denied: ...") before anything is looked at, which the server
// counts and delays per address as it does a refused login.
//
// Rights: before each operation the instance asks OnFileAccess with the path that the operation
// concerns, starting from an empty set (no handler grants nothing), and runs it only when the
// granted set holds the rights it needs: LIST mwfapList (with SubDirs also mwfapSubDirs; a
// subfolder whose own grant lacks them is not entered), STATUS mwfapStatus, GET mwfapGet, PUT
// mwfapPut (over an existing file also mwfapOverwrite, asked at the first and at the last block),
// DELETE mwfapDelete, RENAME mwfapRename on both paths, SETSTATUS the mwfapSetStatus... right of
// every value it changes. A refused operation raises EkbmMWFileAccessDenied and touches nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kbmMWCustomService.h"
#include "kbmMWServer.h"

// File attributes as the file service reports them.
inline constexpr int mwfaReadOnly = 1;
inline constexpr int mwfaHidden = 2;
inline constexpr int mwfaSysFile = 4;  // anything that is neither a regular file nor a folder
inline constexpr int mwfaDirectory = 16;
inline constexpr int mwfaArchive = 32;

// Folders an entry may lie in beneath the root folder: report templates lie a few levels deep.
// A longer path is refused, and a listing enters no folder whose entries would lie deeper, so
// that a walk holds a bounded number of handles and a listing a bounded amount of memory.
inline constexpr int kbmMWMaxFolderDepth = 64;

// Rights an OnFileAccess handler grants for one path.
enum TkbmMWFileAccessPermission {
  mwfapList,
  mwfapGet,
  mwfapPut,
  mwfapOverwrite,
  mwfapDelete,
  mwfapRename,
  mwfapSubDirs,
  mwfapStatus,
  mwfapSetStatusCreationTime,
  mwfapSetStatusModificationTime,
  mwfapSetStatusAccessTime,
  mwfapSetStatusAttributes,
};
using TkbmMWFileAccessPermissions = std::set<TkbmMWFileAccessPermission>;

// Asked before each file operation with the (root-relative, normalized) path it concerns.
using TkbmMWOnFileAccess = std::function<void(TObject* Sender, const std::string& Path,
                                              TkbmMWFileAccessPermissions& AccessPermissions)>;

// A file operation that the granted rights do not allow.
class EkbmMWFileAccessDenied : public EkbmMWException {
 public:
  using EkbmMWException::EkbmMWException;
};

// The definition a file service class registers with: where its files live and how they travel.
// Set on the host thread before serving starts; request threads only read it.
class TkbmMWFileServiceDefinition : public TkbmMWServiceDefinition {
 public:
  std::string RootPath;
  int BlockSize() const { return FBlockSize; }
  // Bytes per transfer piece; under 64 raises "Invalid blocksize (min. 64 bytes)".
  void SetBlockSize(int value);
  // False: a listing shows only entries whose attributes all lie within ListAttributes. True:
  // entries that carry at least one of them.
  bool ListAttributesOptional = false;
  int ListAttributes = mwfaReadOnly | mwfaDirectory | mwfaArchive;
  int StorageAttributes = mwfaArchive;  // kept, not applied to stored files

 private:
  int FBlockSize = 8192;
};

// A file or folder as an operation names it: the root folder it lies beneath, its root-relative
// normalized name ("" for the root folder itself, used in messages) and the path as the client
// gave it (used in refusals of paths that lead outside).
struct TkbmMWFileRef {
  std::string Root;
  std::string Name;
  std::string Given;
};

// The files that the file service's instances share: reads, and uploads in progress between
// their blocks. Settings are set before the pool is first used; the collection thread starts
// with the first upload and drops uploads idle for MaxAge seconds every GarbageInterval seconds.
// An upload holds no file handle between its blocks: each block opens its temporary file anew
// beneath the root folder.
class TkbmMWFilePool : public TComponent {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TkbmMWFilePool(TComponent* AOwner);
  ~TkbmMWFilePool() override;

  int MaxAge = 60;           // seconds an upload may wait for its next block
  int GarbageInterval = 15;  // seconds between collection runs
  bool GarbageCollection = true;
  bool AutoCreateDirectories = true;  // an upload creates its missing folders
  // The largest file an upload may store, in bytes.
  std::int64_t MaxFileSize = std::int64_t{32} * 1024 * 1024;
  // Uploads in progress at once; a further one is refused until one ends.
  int MaxUploads = 32;
  // The part of MaxUploads that the connections of one peer address may hold at once, so that
  // one client cannot take every slot.
  int MaxUploadsPerAddress = 8;
  // Clock of the upload ages; tests replace it before the pool is used.
  Clock Now = [] { return std::chrono::steady_clock::now(); };

  // At most count bytes of the file from offset; fileSize receives the file's size.
  TBytes ReadBlock(const TkbmMWFileRef& file, std::int64_t offset, std::size_t count,
                   std::int64_t& fileSize);
  // Starts the caller's upload to the target, dropping the caller's earlier one to it; missing
  // folders are created when AutoCreateDirectories is set. address is the caller's peer
  // address, held to MaxUploadsPerAddress.
  void BeginUpload(std::uint64_t caller, const TkbmMWFileRef& target,
                   const std::string& address = {});
  // Appends a block of the caller's upload at offset, which must be the bytes received so far;
  // returns their new count. A block that cannot be written whole is taken back: the temporary
  // file keeps the bytes received before it.
  std::int64_t WriteUpload(std::uint64_t caller, const TkbmMWFileRef& target, std::int64_t offset,
                           std::span<const std::uint8_t> data);
  // Puts the caller's received file in place and ends the upload; an existing target is replaced
  // only when mayReplace (otherwise EkbmMWFileAccessDenied, and the upload is dropped). Returns
  // the file's size.
  std::int64_t CommitUpload(std::uint64_t caller, const TkbmMWFileRef& target, bool mayReplace);
  // Drops the uploads that got no block for MaxAge seconds.
  void CollectGarbage();
  // Drops the caller's uploads: its connection ended. The pool hears of every connection's end
  // through TkbmMWConnectionEnds.
  void DropCaller(std::uint64_t caller);
  // Uploads in progress.
  int UploadCount() const;
  // Removes the temporary upload files beneath the root folder that no upload of this pool
  // owns: those an earlier run of the program left behind. Returns how many went.
  int RemoveLeftovers(const std::string& rootPath);

 private:
  struct Upload;
  using UploadKey = std::tuple<std::uint64_t, std::string, std::string>;  // caller, root, name
  std::shared_ptr<Upload> FindUpload(const UploadKey& key, const TkbmMWFileRef& target);
  void DropUpload(const UploadKey& key, const std::shared_ptr<Upload>& upload);
  // The uploads idle for MaxAge seconds, taken out of FUploads; FLock is held.
  std::vector<std::shared_ptr<Upload>> TakeAgedLocked();
  void StartCollector();
  void CollectorLoop();

  // FLock guards FUploads, FCollector and FStopCollector; request threads, the collection
  // thread and the owner's thread take it. Each upload's own lock orders its blocks.
  mutable std::mutex FLock;
  std::map<UploadKey, std::shared_ptr<Upload>> FUploads;
  std::thread FCollector;
  std::condition_variable FCollectorWake;
  bool FStopCollector = false;
  // The pool's listener to connection ends; set once in the constructor.
  int FConnectionEndsHandle = 0;
};

// Base of file service classes: registers with a TkbmMWFileServiceDefinition and serves the
// functions above. Each instance serves one request at a time; what outlives a request lies in
// the file pool.
class TkbmMWFileService : public TkbmMWSimpleService {
 public:
  explicit TkbmMWFileService(TComponent* AOwner = nullptr) : TkbmMWSimpleService(AOwner) {}

  static std::string GetPrefServiceName() { return "KBMMW_FILE"; }
  static std::string GetDescriptionAbstract() { return "File service"; }
  static std::unique_ptr<TkbmMWServiceDefinition> CreateDefinition() {
    return std::make_unique<TkbmMWFileServiceDefinition>();
  }

  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override;

  TkbmMWFilePool* FilePool = nullptr;
  TkbmMWOnFileAccess OnFileAccess;
  // Ask OnAuthenticate before every operation for reading or writing (see the top of this file).
  bool AuthenticateOperations = false;

 private:
  Variant List(const TVariantArray& Args);
  Variant Status(const TVariantArray& Args);
  Variant Get(const TVariantArray& Args);
  Variant Put(const TVariantArray& Args);
  Variant Delete(const TVariantArray& Args);
  Variant Rename(const TVariantArray& Args);
  Variant SetStatus(const TVariantArray& Args);

  const TkbmMWFileServiceDefinition& FileDefinition() const;
  TkbmMWFilePool& Pool() const;
  // The request path normalized beneath the root folder, or EkbmMWException when it is absolute
  // or climbs out; nothing on disk is looked at yet.
  TkbmMWFileRef Ref(const std::string& Path) const;
  // Raises EkbmMWIdentityRefused unless OnAuthenticate grants the caller the right (only with
  // AuthenticateOperations).
  void Authorize(const TkbmMWClientIdentity& ClientIdent, TkbmMWAccessPermission Right,
                 const std::string& Func, const std::string& Path);
  // What OnFileAccess grants for the root-relative path.
  TkbmMWFileAccessPermissions Granted(const std::string& Name);
  // The entries of the folder open as FolderFd, which the resolution reached as FolderName;
  // with SubDirs those of its subfolders too, down to the depth limit.
  TVariantArray ListFolder(const TkbmMWFileRef& Folder, int FolderFd, const std::string& FolderName,
                           bool SubDirs);
};
