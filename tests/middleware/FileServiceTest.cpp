// The middleware's file service through real loopback clients, against a temporary root folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "TestServices.h"
#include "kbmMWFileService.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace fs = std::filesystem;

namespace {

// Twelve file permissions, from listing to setting attributes. Reset makes this set the grant, so
// a test that leaves Rights alone is refused nothing by the access handler.
const TkbmMWFileAccessPermissions kAllRights = {mwfapList,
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
                                                mwfapSetStatusAttributes};

// What a report template service grants: everything but deleting, renaming and changing status.
const TkbmMWFileAccessPermissions kTemplateRights = {mwfapList,      mwfapGet,     mwfapPut,
                                                     mwfapOverwrite, mwfapSubDirs, mwfapStatus};

// A file service whose instances share the test's pool and grant what the test says; every path
// it is asked about is recorded.
class TTestFileService : public TkbmMWFileService {
 public:
  // The pointer is copied when each instance is built, so a test must set SharedPool before the
  // server builds an instance; a later change reaches only instances built after it.
  explicit TTestFileService(TComponent* AOwner) : TkbmMWFileService(AOwner) {
    FilePool = SharedPool;
    // The access handler records every path it is asked about. It answers with Grant when one is
    // set and otherwise with Rights, so a test can give different folders different rights. The
    // lock is held throughout because requests arrive on server threads.
    OnFileAccess = [](TObject* Sender, const std::string& Path,
                      TkbmMWFileAccessPermissions& AccessPermissions) {
      // The service passes itself as Sender; the check fails the test if any other object raises
      // the event.
      EXPECT_NE(dynamic_cast<TTestFileService*>(Sender), nullptr);
      std::lock_guard lock(Lock);
      Asked.push_back(Path);
      AccessPermissions = Grant ? Grant(Path) : Rights;
    };
  }

  // Restores the defaults: no pool, every right, no Grant and nothing recorded. SetUp and TearDown
  // both call it, so one fixture test's settings do not carry into the next.
  static void Reset() {
    std::lock_guard lock(Lock);
    SharedPool = nullptr;
    Rights = kAllRights;
    Grant = nullptr;
    Asked.clear();
  }
  // Returns a copy taken under the lock, so the test can compare it while server threads may still
  // append.
  static std::vector<std::string> AskedPaths() {
    std::lock_guard lock(Lock);
    return Asked;
  }

  // Static members shared by every instance and by the subclasses below; inline gives each one a
  // single definition.
  static inline TkbmMWFilePool* SharedPool = nullptr;
  static inline std::mutex Lock;
  static inline TkbmMWFileAccessPermissions Rights;
  // When set, Grant decides per path and Rights is ignored.
  static inline std::function<TkbmMWFileAccessPermissions(const std::string&)> Grant;
  static inline std::vector<std::string> Asked;
};

// Asks its own authentication before every request.
class TGuardedFileService : public TTestFileService {
 public:
  // Each call is counted. One token is granted execute, another only read, and any other token
  // nothing; the test below shows that only the execute grant lets a request run.
  explicit TGuardedFileService(TComponent* AOwner) : TTestFileService(AOwner) {
    OnAuthenticate = [](TObject*, const TkbmMWClientIdentity& ClientIdent,
                        TkbmMWAccessPermissions& Perm) {
      ++Authentications;
      if (ClientIdent.Token == "let-me-in")
        Perm = {mwapExecute};
      else if (ClientIdent.Token == "read-only")
        Perm = {mwapRead};
    };
  }
  // These flags differ from the unguarded subclass only by mwsfRunRequireAuth, and that difference
  // decides whether the handler is consulted at all.
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed, mwsfRunRequireAuth}; }
  static inline std::atomic<int> Authentications = 0;
};

// The same handlers, without the demand.
class TUnguardedFileService : public TGuardedFileService {
 public:
  using TGuardedFileService::TGuardedFileService;
  // Listed only: the inherited handler stays installed, but the test shows it is never called.
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed}; }
};

// Asks its authentication before every operation: a token names what it grants.
class TAuthorizingFileService : public TTestFileService {
 public:
  // AuthenticateOperations makes the service ask the handler for each file operation. The tokens
  // map to read, write, both or execute, and the test below shows that execute alone allows no
  // file operation.
  explicit TAuthorizingFileService(TComponent* AOwner) : TTestFileService(AOwner) {
    AuthenticateOperations = true;
    OnAuthenticate = [](TObject*, const TkbmMWClientIdentity& ClientIdent,
                        TkbmMWAccessPermissions& Perm) {
      if (ClientIdent.Token == "read")
        Perm = {mwapRead};
      else if (ClientIdent.Token == "write")
        Perm = {mwapWrite};
      else if (ClientIdent.Token == "both")
        Perm = {mwapRead, mwapWrite};
      else if (ClientIdent.Token == "execute")
        Perm = {mwapExecute};
    };
  }
};

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place and creates the folder, so pattern
  // then holds the real path; a failure throws rather than leave FPath empty.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tw-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary folder");
    FPath = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

// Binary mode, so the bytes come back exactly as written with no line-ending translation.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates any missing parent folders, then creates or truncates the file.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A text of the given length whose bytes tell their position.
std::string Pattern(std::size_t length) {
  // Each byte is 'a' plus (7i + i/26) mod 26: i = 0 gives 'a', i = 1 gives 'h', and i = 26 gives
  // 183 mod 26 = 1, which is 'b'. Neighbouring bytes always differ by 7 or 8, so a block shifted
  // by one byte never matches.
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Byte-for-byte copies between text and TBytes with no encoding applied, so every byte value
// passes both ways.
TBytes Bytes(const std::string& text) {
  return TBytes(text.begin(), text.end());
}

std::string Text(const TBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Names of the entries a listing gave, in its order.
std::vector<std::string> Names(const Variant& listing) {
  // Each listing entry is an array whose element 0 is the name relative to the listed folder; the
  // server's order is kept so that tests can check it.
  std::vector<std::string> names;
  for (const auto& entry : listing.AsArray())
    names.push_back(entry.AsArray()[0].AsString());
  return names;
}

// Returns a reference into listing, so the Variant passed in must outlive the result. A missing
// name throws, which fails the test with that name in the message.
const Variant& EntryNamed(const Variant& listing, const std::string& name) {
  for (const auto& entry : listing.AsArray())
    if (entry.AsArray()[0].AsString() == name)
      return entry;
  throw std::runtime_error("no entry " + name);
}

// Temporary files an upload leaves beside its target.
int UploadLeftovers(const fs::path& folder) {
  // Looks only at direct children of the folder and counts any name starting with .upload-, a
  // user's own file with that prefix included, which the killed-run test relies on.
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".upload-", 0) == 0)
      ++count;
  return count;
}

// Open file handles of this process.
int OpenHandles() {
  // Counts the entries of /proc/self/fd; tests compare counts taken before and after instead of
  // expecting a fixed number.
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A client on a connection of its own, as a second program has one.
class OwnConnection {
 public:
  // Its own transport gives it its own TCP connection, so the server treats it as a separate
  // caller whose uploads stay apart from the fixture client's.
  explicit OwnConnection(int port) {
    FTransport.Host = "127.0.0.1";
    FTransport.Port = port;
    FTransport.StreamFormat = "STANDARD";
    FTransport.ConnectTimeout = 10;
    FTransport.RequestTimeout = 60;
    FClient.SetTransport(&FTransport);
  }
  // One block of an upload; the answer.
  Variant Put(const std::string& path, std::size_t offset, const std::string& block, bool last) {
    // One PUT carries path, offset, block bytes and the last-block flag; the answer is the offset
    // at which the next block must start.
    return FClient.Request(
        "FILES", "kbmMW_1.0", "PUT",
        {Variant(path), Variant(std::int64_t(offset)), Variant(Bytes(block)), Variant(last)});
  }
  // A whole upload in blocks of 64 bytes; "" when every block was taken, else the failure.
  std::string Store(const std::string& path, const std::string& text) {
    // The do-while sends at least one block, so an empty text becomes a single empty last block. A
    // 150-byte text goes as 64, 64 and 22 bytes, with only the 22 marked last.
    try {
      std::size_t offset = 0;
      do {
        const std::string block = text.substr(offset, 64);
        Put(path, offset, block, offset + block.size() == text.size());
        offset += block.size();
      } while (offset < text.size());
    } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  }

 private:
  TkbmMWTCPIPIndyClientTransport FTransport{nullptr};
  TkbmMWSimpleClient FClient{nullptr};
};

class FileServiceTest : public ::testing::Test {
 protected:
  // Reset comes first and SharedPool is set before RegisterServiceByName, so every service
  // instance this server builds gets this test's pool.
  void SetUp() override {
    TTestFileService::Reset();
    TTestFileService::SharedPool = &Pool;
    fs::create_directories(Root);
    fs::create_directories(Outside);
    WriteFile(Outside / "secret.txt", "outside");
    Server.GarbageCollection = false;
    Server.ShutdownWait = 5;
    Definition = dynamic_cast<TkbmMWFileServiceDefinition*>(
        Server.RegisterServiceByName<TTestFileService>("FILES", false));
    ASSERT_NE(Definition, nullptr);
    // The root is given here with a trailing slash; the services registered in later tests give it
    // without one, so both forms are exercised.
    Definition->RootPath = Root.string() + "/";
    // With 64-byte blocks every size in these tests spans several blocks; Download, Upload and the
    // expected offsets all assume this value.
    Definition->SetBlockSize(64);
    ServerTransport.Bindings[0].IP = "127.0.0.1";
    // Port 0 lets the system pick a free port. It is read back with BoundPort(0) only after
    // SetActive(true), which is why the client is configured last.
    ServerTransport.Bindings[0].Port = 0;
    ServerTransport.StreamFormat = "STANDARD";
    ServerTransport.SetServer(&Server);
    Server.SetActive(true);
    ClientTransport.Host = "127.0.0.1";
    ClientTransport.Port = ServerTransport.BoundPort(0);
    ClientTransport.StreamFormat = "STANDARD";
    ClientTransport.ConnectTimeout = 10;
    ClientTransport.RequestTimeout = 60;
    Client.SetTransport(&ClientTransport);
    Client.Username = "_resources_";
    Client.Password = "946";
  }
  void TearDown() override {
    Server.SetActive(false);
    TTestFileService::Reset();
  }

  // Sends one request through the fixture client; a failure on the server side arrives as an
  // Exception.
  Variant Call(const std::string& function, const TVariantArray& args,
               const std::string& service = "FILES") {
    return Client.Request(service, "kbmMW_1.0", function, args);
  }
  // Returns the failure message, or the marker (no failure) when the call succeeded, so one
  // EXPECT_EQ can check either outcome.
  std::string FailureOf(const std::string& function, const TVariantArray& args,
                        const std::string& service = "FILES") {
    try {
      Call(function, args, service);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no failure)";
  }
  // Reads the whole file block by block, as a client does.
  std::string Download(const std::string& path, int* calls = nullptr) {
    std::string content;
    for (int call = 1;; ++call) {
      // Each GET asks from the number of bytes already received; the answer holds the block and
      // the size of the whole file.
      const Variant answer = Call("GET", {Variant(path), Variant(std::int64_t(content.size()))});
      const std::string block = Text(answer.AsArray()[0].AsBytes());
      const std::int64_t size = answer.AsArray()[1].AsInt64();
      EXPECT_LE(block.size(), static_cast<std::size_t>(Definition->BlockSize()));
      content += block;
      // Stops once the received bytes reach the reported size, or on an empty block. A 64-byte
      // file takes one call and an empty file one call that returns an empty block.
      if (static_cast<std::int64_t>(content.size()) >= size || block.empty()) {
        if (calls != nullptr)
          *calls = call;
        return content;
      }
    }
  }
  // Stores the text block by block, as a client does; the answer of the last block.
  Variant Upload(const std::string& path, const std::string& text) {
    const std::size_t block = static_cast<std::size_t>(Definition->BlockSize());
    std::size_t offset = 0;
    for (;;) {
      // Each block is the block size or whatever remains; an empty text still goes as one empty
      // block marked last.
      const std::size_t length = std::min(block, text.size() - offset);
      const bool last = offset + length == text.size();
      const Variant answer =
          Call("PUT", {Variant(path), Variant(std::int64_t(offset)),
                       Variant(Bytes(text.substr(offset, length))), Variant(last)});
      offset += length;
      if (last)
        return answer;
      // Every block before the last must be answered with the offset just reached, where the next
      // block starts.
      EXPECT_EQ(answer.AsInt64(), static_cast<std::int64_t>(offset));
    }
  }

  // Waits until no upload is in progress and no temporary file is left in the root folder;
  // false when that did not come within the limit.
  bool AwaitNoUploads(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both conditions are polled every 10 ms, because an upload can leave the pool's count before
    // its temporary file is gone. Only the root folder itself is searched.
    while (Pool.UploadCount() != 0 || UploadLeftovers(Root) != 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Members are built in declaration order, so Temp exists before Root and Outside are computed
  // from its path. It is also destroyed last, so the folder outlives the pool, server and
  // transports.
  TempFolder Temp;
  const fs::path Root = Temp.Path() / "Files";
  const fs::path Outside = Temp.Path() / "outside";
  // Declared before Server, so it is destroyed after the server whose service instances point at
  // it.
  TkbmMWFilePool Pool{nullptr};
  TkbmMWServer Server{nullptr};
  TkbmMWFileServiceDefinition* Definition = nullptr;
  TkbmMWTCPIPIndyServerTransport ServerTransport{nullptr};
  TkbmMWTCPIPIndyClientTransport ClientTransport{nullptr};
  TkbmMWSimpleClient Client{nullptr};
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FileServiceTest, ListingShowsTheAllowedAttributesWithOrWithoutSubfolders) {
  WriteFile(Root / "b.frx", Pattern(100));
  WriteFile(Root / "a.frx", "x");
  WriteFile(Root / "sub" / "c.frx", "c");
  WriteFile(Root / "sub" / "deeper" / "d.frx", "d");
  WriteFile(Root / ".hidden", "h");
  WriteFile(Root / "locked.frx", "l");
  // Without owner write the file gets the read-only attribute on top of archive.
  fs::permissions(Root / "locked.frx", fs::perms::owner_read | fs::perms::group_read);
  // One link stays inside the root and two lead outside; the listing shows the inside link and
  // leaves out both outside links.
  fs::create_symlink(Root / "a.frx", Root / "link.frx");
  fs::create_symlink(Outside / "secret.txt", Root / "escape.txt");
  fs::create_directory_symlink(Outside, Root / "escape");

  // A flat listing is sorted by name and leaves out .hidden and both links to the outside folder.
  const Variant flat = Call("LIST", {Variant("")});
  EXPECT_EQ(Names(flat),
            (std::vector<std::string>{"a.frx", "b.frx", "link.frx", "locked.frx", "sub"}));
  // Entry fields used here: 0 is the name, 1 the size in bytes, 2 the attribute bits and 4 the
  // modification time as a date.
  const auto& b = EntryNamed(flat, "b.frx").AsArray();
  EXPECT_EQ(b[1].AsInt64(), 100);
  EXPECT_EQ(b[2].AsInteger(), mwfaArchive);
  EXPECT_EQ(b[4].VarType(), TVarType::varDate);
  EXPECT_EQ(EntryNamed(flat, "locked.frx").AsArray()[2].AsInteger(), mwfaArchive | mwfaReadOnly);
  EXPECT_EQ(EntryNamed(flat, "sub").AsArray()[2].AsInteger(), mwfaDirectory);
  // A link inside the root reports its target's size, and a.frx holds one byte.
  EXPECT_EQ(EntryNamed(flat, "link.frx").AsArray()[1].AsInt64(), 1);

  // A deep listing puts each folder's contents right after the folder's own entry, with paths
  // relative to the listed folder.
  const Variant deep = Call("LIST", {Variant(""), Variant(true)});
  EXPECT_EQ(Names(deep),
            (std::vector<std::string>{"a.frx", "b.frx", "link.frx", "locked.frx", "sub",
                                      "sub/c.frx", "sub/deeper", "sub/deeper/d.frx"}));
  EXPECT_EQ(Names(Call("LIST", {Variant("sub"), Variant(true)})),
            (std::vector<std::string>{"c.frx", "deeper", "deeper/d.frx"}));
  // The handler is asked once per folder listed and never per file: the flat listing asks about
  // the root, the first deep one about the root, sub and sub/deeper, and the last about sub and
  // sub/deeper.
  EXPECT_EQ(TTestFileService::AskedPaths(),
            (std::vector<std::string>{"", "", "sub", "sub/deeper", "sub", "sub/deeper"}));
}

TEST_F(FileServiceTest, ListAttributesFilterTheListing) {
  WriteFile(Root / "a.frx", "a");
  WriteFile(Root / ".hidden", "h");
  WriteFile(Root / "sub" / "c.frx", "c");
  struct Case {
    int listAttributes;
    bool optional;
    std::vector<std::string> names;
  };
  // Without the optional flag, .hidden, which carries Hidden beside Archive, is left out even
  // where Archive is wanted, while a.frx carries only Archive and sub only Directory.
  const Case cases[] = {
      {mwfaReadOnly | mwfaDirectory | mwfaArchive, false, {"a.frx", "sub"}},
      {mwfaDirectory, false, {"sub"}},
      {mwfaArchive, false, {"a.frx"}},
      // Optional: one attribute in common is enough, so the hidden file shows too.
      {mwfaArchive, true, {".hidden", "a.frx"}},
      {mwfaHidden, true, {".hidden"}},
  };
  // Each case sets the filter on the shared definition and lists the root flat, so sub/c.frx never
  // appears.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listAttributes);
    Definition->ListAttributes = c.listAttributes;
    Definition->ListAttributesOptional = c.optional;
    EXPECT_EQ(Names(Call("LIST", {Variant("")})), c.names);
  }
}

TEST_F(FileServiceTest, SubfoldersAreEnteredOnlyWhereTheirOwnGrantAllowsIt) {
  WriteFile(Root / "open" / "a.frx", "a");
  WriteFile(Root / "closed" / "b.frx", "b");
  // The closed folder gets only the list right, so the deep listing shows that folder but does not
  // enter it, and b.frx stays out.
  TTestFileService::Grant = [](const std::string& path) {
    return path == "closed" ? TkbmMWFileAccessPermissions{mwfapList} : kAllRights;
  };
  EXPECT_EQ(Names(Call("LIST", {Variant(""), Variant(true)})),
            (std::vector<std::string>{"closed", "open", "open/a.frx"}));
  // Without the subfolder right a deep listing is refused as a whole; a flat one is allowed.
  TTestFileService::Grant = nullptr;
  // With Grant cleared, Rights applies to every path; with only the list right, the root itself
  // lacks the subfolder right.
  TTestFileService::Rights = {mwfapList};
  EXPECT_TRUE(Contains(FailureOf("LIST", {Variant(""), Variant(true)}), "Access denied"));
  EXPECT_EQ(Names(Call("LIST", {Variant("")})), (std::vector<std::string>{"closed", "open"}));
}

TEST_F(FileServiceTest, StatusDescribesOneEntry) {
  WriteFile(Root / "sub" / "a.frx", Pattern(70));
  // The backslash is taken as a separator: the handler is asked about sub/a.frx.
  const auto entry = Call("STATUS", {Variant("sub\\a.frx")}).AsArray();
  EXPECT_EQ(entry[0].AsString(), "a.frx");
  EXPECT_EQ(entry[1].AsInt64(), 70);
  EXPECT_EQ(entry[2].AsInteger(), mwfaArchive);
  struct stat st {};
  ASSERT_EQ(::stat((Root / "sub" / "a.frx").c_str(), &st), 0);
  // Converts the modification time to days: seconds since the Unix epoch divided by 86400, plus
  // 25569.0. Unix second 0 gives 25569.0, and 43200 seconds later gives 25569.5.
  const double expectedDays = 25569.0 + (static_cast<double>(st.st_mtim.tv_sec) +
                                         static_cast<double>(st.st_mtim.tv_nsec) / 1e9) /
                                            86400.0;
  // A tolerance of 1e-8 days is about 0.86 ms, so the service must keep sub-second precision.
  EXPECT_NEAR(entry[4].AsDateTime().Value, expectedDays, 1e-8);
  EXPECT_EQ(Call("STATUS", {Variant("sub")}).AsArray()[2].AsInteger(), mwfaDirectory);
  // The handler is asked even about a missing file, so the existence check comes after it, as the
  // recorded paths show.
  EXPECT_EQ(FailureOf("STATUS", {Variant("sub/none.frx")}), "'sub/none.frx' does not exist");
  EXPECT_EQ(TTestFileService::AskedPaths(),
            (std::vector<std::string>{"sub/a.frx", "sub", "sub/none.frx"}));
}

TEST_F(FileServiceTest, GetReadsOneBlockPerCall) {
  const std::string content = Pattern(200);
  WriteFile(Root / "t.frx", content);
  int calls = 0;
  EXPECT_EQ(Download("t.frx", &calls), content);
  EXPECT_EQ(calls, 4);  // 64 + 64 + 64 + 8 bytes

  // A GET at offset 100 returns the 64 bytes from there together with the file's full size of 200.
  const auto middle = Call("GET", {Variant("t.frx"), Variant(std::int64_t{100})}).AsArray();
  EXPECT_EQ(Text(middle[0].AsBytes()), content.substr(100, 64));
  EXPECT_EQ(middle[1].AsInt64(), 200);
  // An offset equal to the size is accepted and yields an empty block; only offsets beyond the
  // size, or negative ones, are refused.
  const auto end = Call("GET", {Variant("t.frx"), Variant(std::int64_t{200})}).AsArray();
  EXPECT_TRUE(end[0].AsBytes().empty());

  // The first answer is an empty block with size 0, which ends the download after one call.
  WriteFile(Root / "empty.frx", "");
  EXPECT_EQ(Download("empty.frx"), "");
  // A block size of exactly the file's size takes one call.
  WriteFile(Root / "exact.frx", Pattern(64));
  EXPECT_EQ(Download("exact.frx", &calls), Pattern(64));
  EXPECT_EQ(calls, 1);
}

TEST_F(FileServiceTest, GetRefusesWhatCannotBeRead) {
  WriteFile(Root / "t.frx", Pattern(10));
  fs::create_directories(Root / "folder");
  struct Case {
    TVariantArray args;
    std::string message;
  };
  // Offsets are checked against the file's size: 11 on a 10-byte file and -1 are both refused with
  // the size named, and a missing path is refused by its argument position.
  const Case cases[] = {
      {{Variant("t.frx"), Variant(std::int64_t{11})}, "Offset 11 lies outside 't.frx' (10 bytes)"},
      {{Variant("t.frx"), Variant(std::int64_t{-1})}, "Offset -1 lies outside 't.frx' (10 bytes)"},
      {{Variant("none.frx")}, "'none.frx' does not exist"},
      {{Variant("folder")}, "'folder' is not a file"},
      {{}, "Function 'GET' needs argument 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FailureOf("GET", c.args), c.message);
  }
}

TEST_F(FileServiceTest, UploadCreatesTheFileAndItsFoldersOnlyWithTheLastBlock) {
  const std::string content = Pattern(150);
  // Each answer is the next offset: 64 after the first block, 128 after the second and 150 after
  // the 22-byte last block.
  EXPECT_EQ(Call("PUT", {Variant("new/deeper/t.frx"), Variant(std::int64_t{0}),
                         Variant(Bytes(content.substr(0, 64))), Variant(false)}),
            Variant(std::int64_t{64}));
  // The folders already exist after the first block, while the target file does not.
  EXPECT_TRUE(fs::is_directory(Root / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(Root / "new" / "deeper" / "t.frx"));
  // The upload in progress is hidden from listings.
  EXPECT_TRUE(Names(Call("LIST", {Variant("new/deeper")})).empty());
  EXPECT_EQ(Call("PUT", {Variant("new/deeper/t.frx"), Variant(std::int64_t{64}),
                         Variant(Bytes(content.substr(64, 64))), Variant(false)}),
            Variant(std::int64_t{128}));
  EXPECT_EQ(Call("PUT", {Variant("new/deeper/t.frx"), Variant(std::int64_t{128}),
                         Variant(Bytes(content.substr(128))), Variant(true)}),
            Variant(std::int64_t{150}));
  EXPECT_EQ(ReadFile(Root / "new" / "deeper" / "t.frx"), content);
  EXPECT_EQ(Download("new/deeper/t.frx"), content);
  // After completion neither a temporary file nor a pool entry remains.
  EXPECT_EQ(UploadLeftovers(Root / "new" / "deeper"), 0);
  EXPECT_EQ(Pool.UploadCount(), 0);
  // An empty file in one call.
  EXPECT_EQ(Call("PUT", {Variant("empty.frx"), Variant(std::int64_t{0}), Variant(TBytes{}),
                         Variant(true)}),
            Variant(std::int64_t{0}));
  EXPECT_TRUE(fs::is_regular_file(Root / "empty.frx"));
}

TEST_F(FileServiceTest, UploadWithoutAutomaticFoldersNeedsAnExistingFolder) {
  // With automatic folders off, the first block to a missing folder is refused and nothing is
  // created; once the folder exists, the same upload succeeds.
  Pool.AutoCreateDirectories = false;
  EXPECT_EQ(FailureOf("PUT", {Variant("new/t.frx"), Variant(std::int64_t{0}), Variant(Bytes("x")),
                              Variant(true)}),
            "The folder of 'new/t.frx' does not exist");
  EXPECT_FALSE(fs::exists(Root / "new"));
  fs::create_directories(Root / "new");
  Upload("new/t.frx", "x");
  EXPECT_EQ(ReadFile(Root / "new" / "t.frx"), "x");
}

TEST_F(FileServiceTest, UploadOverAnExistingFileReplacesItOnlyWhenComplete) {
  WriteFile(Root / "t.frx", "old template");
  ::chmod((Root / "t.frx").c_str(), 0640);
  const std::string content = Pattern(100);
  // Only the first of two blocks is sent: the upload stays open while the old file reads back
  // unchanged, both on disk and through GET.
  Call("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes(content.substr(0, 64))),
               Variant(false)});
  // A broken upload leaves the old file as it was.
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");
  EXPECT_EQ(Download("t.frx"), "old template");
  // Starting over drops the first attempt.
  Upload("t.frx", content);
  EXPECT_EQ(ReadFile(Root / "t.frx"), content);
  // The finished file has the old file's 0640 mode, so replacing a template keeps its permissions.
  EXPECT_EQ(fs::status(Root / "t.frx").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(UploadLeftovers(Root), 0);
}

TEST_F(FileServiceTest, UploadOverAnExistingFileNeedsTheOverwriteRight) {
  WriteFile(Root / "t.frx", "old template");
  // PUT without Overwrite may store a new file but not replace an existing one.
  TTestFileService::Rights = {mwfapPut, mwfapGet};
  EXPECT_EQ(FailureOf("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes("new")),
                              Variant(true)}),
            "Access denied: PUT over an existing file of 't.frx' is not permitted");
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");

  // A file that appears while the upload runs is not replaced either.
  Call("PUT", {Variant("late.frx"), Variant(std::int64_t{0}), Variant(Bytes(Pattern(64))),
               Variant(false)});
  // The target appears after the upload began. The check at the last block still sees it and
  // refuses, and that refusal also ends the upload and removes its temporary file.
  WriteFile(Root / "late.frx", "someone else's");
  EXPECT_EQ(FailureOf("PUT", {Variant("late.frx"), Variant(std::int64_t{64}), Variant(Bytes("x")),
                              Variant(true)}),
            "Access denied: PUT over an existing file of 'late.frx' is not permitted");
  EXPECT_EQ(ReadFile(Root / "late.frx"), "someone else's");
  EXPECT_EQ(UploadLeftovers(Root), 0);
  EXPECT_EQ(Pool.UploadCount(), 0);

  // A new file needs no more than the right to store.
  Upload("fresh.frx", "fresh");
  EXPECT_EQ(ReadFile(Root / "fresh.frx"), "fresh");
}

TEST_F(FileServiceTest, UploadBlocksMustFollowEachOther) {
  const std::string first = Pattern(64);
  struct Case {
    TVariantArray args;
    std::string message;
  };
  // One block is accepted first, so every case below meets an upload that expects offset 64.
  Call("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes(first)), Variant(false)});
  // An offset before or after 64, a block over the size, a path with no open upload, a missing
  // third argument and the root path are each refused with their own message.
  const Case cases[] = {
      {{Variant("t.frx"), Variant(std::int64_t{32}), Variant(Bytes("x")), Variant(true)},
       "The upload of 't.frx' continues at offset 64, not at 32"},
      {{Variant("t.frx"), Variant(std::int64_t{100}), Variant(Bytes("x")), Variant(true)},
       "The upload of 't.frx' continues at offset 64, not at 100"},
      {{Variant("t.frx"), Variant(std::int64_t{64}), Variant(Bytes(Pattern(65))), Variant(true)},
       "A block of 65 bytes exceeds the block size of 64 bytes"},
      {{Variant("other.frx"), Variant(std::int64_t{64}), Variant(Bytes("x")), Variant(true)},
       "No upload of 'other.frx' is in progress"},
      {{Variant("t.frx"), Variant(std::int64_t{64})}, "Function 'PUT' needs argument 3"},
      {{Variant(""), Variant(std::int64_t{0}), Variant(Bytes("x")), Variant(true)},
       "The root folder is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FailureOf("PUT", c.args), c.message);
  }
  // The refused blocks changed nothing: the upload goes on where it was.
  Call("PUT", {Variant("t.frx"), Variant(std::int64_t{64}), Variant(Bytes("end")), Variant(true)});
  // The refusals moved nothing: 64 pattern bytes plus "end" make a 67-byte file.
  EXPECT_EQ(ReadFile(Root / "t.frx"), first + "end");
}

TEST_F(FileServiceTest, RefusedOperationsLeaveTheFileAsItWas) {
  WriteFile(Root / "t.frx", "template");
  const fs::path file = Root / "t.frx";
  // Time and permissions are captured to show that a refused request does not touch the metadata
  // either.
  const auto timeBefore = fs::last_write_time(file);
  const auto permsBefore = fs::status(file).permissions();
  // kTemplateRights lacks delete, rename and every set-status right.
  TTestFileService::Rights = kTemplateRights;
  const TDateTime someDay{45000.0};
  struct Case {
    std::string function;
    TVariantArray args;
    std::string message;
  };
  // SETSTATUS takes, after the path, creation time, modification time, access time and attributes,
  // with null for what stays. Each refusal names the field asked for, and a request with only the
  // path is refused as a whole.
  const Case cases[] = {
      {"DELETE", {Variant("t.frx")}, "Access denied: DELETE of 't.frx' is not permitted"},
      {"RENAME",
       {Variant("t.frx"), Variant("u.frx")},
       "Access denied: RENAME of 't.frx' is not permitted"},
      {"SETSTATUS",
       {Variant("t.frx"), Variant::Null(), Variant(someDay)},
       "Access denied: SETSTATUS of the modification time of 't.frx' is not permitted"},
      {"SETSTATUS",
       {Variant("t.frx"), Variant::Null(), Variant::Null(), Variant(someDay)},
       "Access denied: SETSTATUS of the access time of 't.frx' is not permitted"},
      {"SETSTATUS",
       {Variant("t.frx"), Variant(someDay)},
       "Access denied: SETSTATUS of the creation time of 't.frx' is not permitted"},
      {"SETSTATUS",
       {Variant("t.frx"), Variant::Null(), Variant::Null(), Variant::Null(),
        Variant(std::int32_t{mwfaReadOnly})},
       "Access denied: SETSTATUS of the attributes of 't.frx' is not permitted"},
      {"SETSTATUS", {Variant("t.frx")}, "Access denied: SETSTATUS of 't.frx' is not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + c.message);
    EXPECT_EQ(FailureOf(c.function, c.args), c.message);
    EXPECT_EQ(ReadFile(file), "template");
    EXPECT_EQ(fs::last_write_time(file), timeBefore);
    EXPECT_EQ(fs::status(file).permissions(), permsBefore);
    EXPECT_FALSE(fs::exists(Root / "u.frx"));
  }
  // The service serves on.
  EXPECT_EQ(Download("t.frx"), "template");
}

TEST_F(FileServiceTest, GrantedDeleteRenameAndSetStatusWork) {
  WriteFile(Root / "t.frx", "template");
  WriteFile(Root / "other.frx", "other");
  const TDateTime modified{45000.25};  // 2023-03-15 06:00 UTC
  // Sets the modification time and read-only plus archive in one request; creation and access stay
  // null and are left alone.
  Call("SETSTATUS", {Variant("t.frx"), Variant::Null(), Variant(modified), Variant::Null(),
                     Variant(std::int32_t{mwfaReadOnly | mwfaArchive})});
  auto entry = Call("STATUS", {Variant("t.frx")}).AsArray();
  EXPECT_NEAR(entry[4].AsDateTime().Value, modified.Value, 1e-9);
  EXPECT_EQ(entry[2].AsInteger(), mwfaArchive | mwfaReadOnly);
  // Setting the attributes to archive alone clears read-only again.
  Call("SETSTATUS", {Variant("t.frx"), Variant::Null(), Variant::Null(), Variant::Null(),
                     Variant(std::int32_t{mwfaArchive})});
  EXPECT_EQ(Call("STATUS", {Variant("t.frx")}).AsArray()[2].AsInteger(), mwfaArchive);
  // The creation time cannot be set here: the request fails and changes nothing.
  EXPECT_EQ(FailureOf("SETSTATUS",
                      {Variant("t.frx"), Variant(TDateTime{40000.0}), Variant(TDateTime{40000.0})}),
            "The creation time of 't.frx' cannot be changed on this system");
  // The failed request also carried a modification time, which was not applied: the time is still
  // the one set above.
  EXPECT_NEAR(Call("STATUS", {Variant("t.frx")}).AsArray()[4].AsDateTime().Value, modified.Value,
              1e-9);

  // Renaming onto an existing file is refused instead of replacing it.
  EXPECT_EQ(FailureOf("RENAME", {Variant("t.frx"), Variant("other.frx")}),
            "'other.frx' already exists");
  Call("RENAME", {Variant("t.frx"), Variant("renamed.frx")});
  EXPECT_FALSE(fs::exists(Root / "t.frx"));
  EXPECT_EQ(ReadFile(Root / "renamed.frx"), "template");
  Call("DELETE", {Variant("renamed.frx")});
  EXPECT_FALSE(fs::exists(Root / "renamed.frx"));
  EXPECT_EQ(FailureOf("DELETE", {Variant("renamed.frx")}), "'renamed.frx' does not exist");
  // An empty path names the root folder, which cannot be deleted.
  EXPECT_EQ(FailureOf("DELETE", {Variant("")}), "The root folder cannot be deleted");
  EXPECT_TRUE(fs::exists(Root / "other.frx"));
}

TEST_F(FileServiceTest, PathsAreConfinedToTheRootFolder) {
  // Links inside the root: a folder link and a file link to the outside, and a dangling link whose
  // outside target a write through it would create.
  fs::create_directory_symlink(Outside, Root / "out");
  fs::create_symlink(Outside / "secret.txt", Root / "secret.txt");
  fs::create_symlink(Outside / "not-yet.txt", Root / "dangling.txt");
  // Parent steps, absolute paths in both separator styles, drive forms and paths through each
  // link; every function must refuse every one with the same message.
  const std::string paths[] = {
      "..",
      "../x",
      "a/../../x",
      "../outside/secret.txt",
      "..\\outside\\secret.txt",
      (Outside / "secret.txt").string(),
      "/etc/passwd",
      "\\etc\\passwd",
      "C:\\Windows\\win.ini",
      "c:x",
      "out/secret.txt",
      "out",
      "secret.txt",
      "dangling.txt",
      "out/new.txt",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The message quotes the path exactly as sent, not normalized.
    const std::string refusal = "Path '" + path + "' lies outside the file service's root folder";
    EXPECT_EQ(FailureOf("LIST", {Variant(path)}), refusal);
    EXPECT_EQ(FailureOf("STATUS", {Variant(path)}), refusal);
    EXPECT_EQ(FailureOf("GET", {Variant(path)}), refusal);
    EXPECT_EQ(FailureOf("PUT", {Variant(path), Variant(std::int64_t{0}), Variant(Bytes("pwned")),
                                Variant(true)}),
              refusal);
    EXPECT_EQ(FailureOf("DELETE", {Variant(path)}), refusal);
    // RENAME is checked on its target: the source lies inside, and the destination is the path
    // under test.
    EXPECT_EQ(FailureOf("RENAME", {Variant("inside.frx"), Variant(path)}), refusal);
  }
  // Nothing outside was touched, and the handler never heard of those paths.
  EXPECT_EQ(ReadFile(Outside / "secret.txt"), "outside");
  // The dangling link's target was not created, and the outside folder still holds only
  // secret.txt.
  EXPECT_FALSE(fs::exists(Outside / "not-yet.txt"));
  EXPECT_FALSE(fs::exists(Outside / "new.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside), fs::directory_iterator()), 1);
  // Confinement is checked before the access handler is called, so the handler never heard of
  // these paths.
  EXPECT_TRUE(TTestFileService::AskedPaths().empty());

  // Paths that stay inside are taken as the normalized path they name.
  WriteFile(Root / "b.frx", "b");
  fs::create_directories(Root / "a");
  // Paths that go up and come back, with dots and doubled or mixed separators, resolve to b.frx,
  // and that is also what the handler is asked about.
  EXPECT_EQ(Download("a/../b.frx"), "b");
  EXPECT_EQ(Download("./a/.//..\\b.frx"), "b");
  EXPECT_EQ(TTestFileService::AskedPaths(), (std::vector<std::string>{"b.frx", "b.frx"}));
}

TEST_F(FileServiceTest, AMissingRootFolderIsReportedByName) {
  // With the root gone, LIST names the root as missing instead of giving a generic error.
  fs::remove_all(Root);
  EXPECT_EQ(FailureOf("LIST", {Variant("")}), "The root folder does not exist");
  // The first upload creates it.
  Upload("t.frx", "t");
  EXPECT_EQ(Names(Call("LIST", {Variant("")})), (std::vector<std::string>{"t.frx"}));
}

// Every path built from these parts, up to four of them, joined either way: none reaches outside.
TEST_F(FileServiceTest, NoCombinationOfPartsReachesOutside) {
  // The same links as in the previous test; with automatic folders off, a path through a missing
  // folder is refused instead of creating it.
  fs::create_directories(Root / "a");
  fs::create_directory_symlink(Outside, Root / "out");
  fs::create_symlink(Outside / "secret.txt", Root / "secret.txt");
  fs::create_symlink(Outside / "not-yet.txt", Root / "dangling.txt");
  Pool.AutoCreateDirectories = false;
  // Seven parts, including empty and dot. Four levels give 7 + 49 + 343 + 2401 = 2800 paths per
  // separator, 5600 requests in all.
  const std::vector<std::string> parts = {"..", ".", "a", "out", "secret.txt", "", "dangling.txt"};
  TkbmMWServer& server = Server;
  int stored = 0;
  int refused = 0;
  // Calls the server directly, without a transport, and counts stores and confinement refusals;
  // other refusals, such as a missing folder, count as neither.
  const auto tryPath = [&](const std::string& path) {
    TkbmMWRequest request;
    request.Service = "FILES";
    request.ServiceVersion = "kbmMW_1.0";
    request.Function = "PUT";
    request.Args = {Variant(path), Variant(std::int64_t{0}), Variant(Bytes("pwned")),
                    Variant(true)};
    TMemoryStream in;
    const TkbmMWAnswer answer = server.ProcessRequest(nullptr, request, in);
    if (answer.Ok)
      ++stored;
    else if (Contains(answer.ErrorMessage, "outside the file service's root folder"))
      ++refused;
  };
  for (const std::string separator : {"/", "\\"}) {
    std::vector<std::string> paths = {""};
    for (int length = 1; length <= 4; ++length) {
      std::vector<std::string> longer;
      for (const auto& path : paths)
        for (const auto& part : parts) {
          // At the first level a part stands alone, so both separators send the same seven paths;
          // each longer path joins an earlier one with one more part.
          longer.push_back(length == 1 ? part : path + separator + part);
          tryPath(longer.back());
        }
      paths = std::move(longer);
    }
  }
  // Both kinds of answer came up, and outside nothing changed.
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ReadFile(Outside / "secret.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside), fs::directory_iterator()), 1);
  // The temporary folder still holds only Files and outside, so nothing was made beside the root
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Temp.Path()), fs::directory_iterator()), 2);
  // What was stored lies in the root folder or its folder "a".
  for (const auto& entry : fs::recursive_directory_iterator(Root)) {
    // The recursive iterator does not enter the out link, and links are skipped, so only real
    // files in the root are read; each must hold what was sent.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      EXPECT_EQ(ReadFile(entry.path()), "pwned") << entry.path();
    }
  }
}

TEST_F(FileServiceTest, EmptyRootPathRefusesEverything) {
  WriteFile(Root / "t.frx", "t");
  // With no root set, every function fails with the same message and the handler is never asked,
  // whatever the path.
  Definition->RootPath = "";
  for (const std::string function : {"LIST", "STATUS", "GET", "DELETE"}) {
    SCOPED_TRACE(function);
    EXPECT_EQ(FailureOf(function, {Variant("t.frx")}), "The file service has no root folder");
  }
  EXPECT_EQ(FailureOf("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes("x")),
                              Variant(true)}),
            "The file service has no root folder");
  EXPECT_EQ(ReadFile(Root / "t.frx"), "t");
  EXPECT_TRUE(TTestFileService::AskedPaths().empty());
}

TEST_F(FileServiceTest, NothingIsGrantedWithoutAHandlerOrAPool) {
  WriteFile(Root / "t.frx", "t");
  // An empty grant: each function's refusal names what was denied, and an unknown function is
  // refused by name.
  TTestFileService::Rights = {};
  EXPECT_EQ(FailureOf("GET", {Variant("t.frx")}), "Access denied: GET of 't.frx' is not permitted");
  EXPECT_EQ(FailureOf("LIST", {Variant("")}),
            "Access denied: LIST of the root folder is not permitted");
  EXPECT_EQ(FailureOf("STATUS", {Variant("t.frx")}),
            "Access denied: STATUS of 't.frx' is not permitted");
  EXPECT_EQ(FailureOf("PUT", {Variant("u.frx"), Variant(std::int64_t{0}), Variant(Bytes("x")),
                              Variant(true)}),
            "Access denied: PUT of 'u.frx' is not permitted");
  EXPECT_FALSE(fs::exists(Root / "u.frx"));
  EXPECT_EQ(FailureOf("NOSUCH", {}), "Function 'NOSUCH' not available");
}

TEST_F(FileServiceTest, AServiceWithoutPoolCannotTransferFiles) {
  WriteFile(Root / "t.frx", "t");
  // Cleared before the fresh server below is made, so its instances copy a null pool.
  TTestFileService::SharedPool = nullptr;
  // A fresh server, so that its instances are built without the pool.
  TkbmMWServer server(nullptr);
  auto* definition = dynamic_cast<TkbmMWFileServiceDefinition*>(
      server.RegisterServiceByName<TTestFileService>("FILES", false));
  definition->RootPath = Root.string();
  TkbmMWRequest request;
  request.Service = "FILES";
  request.ServiceVersion = "kbmMW_1.0";
  request.Function = "GET";
  request.Args = {Variant("t.frx")};
  TMemoryStream in;
  // ProcessRequest runs without a connection; the failure comes back in the answer instead of as
  // an exception.
  const TkbmMWAnswer answer = server.ProcessRequest(nullptr, request, in);
  EXPECT_FALSE(answer.Ok);
  EXPECT_EQ(answer.ErrorMessage, "The file service has no file pool");
}

TEST_F(FileServiceTest, OwnAuthenticationIsAskedOnlyWhenTheServiceDemandsIt) {
  WriteFile(Root / "t.frx", "t");
  auto* guarded = dynamic_cast<TkbmMWFileServiceDefinition*>(
      Server.RegisterServiceByName<TGuardedFileService>("GUARDED", false));
  guarded->RootPath = Root.string();
  // The count is static and would otherwise keep the value left by earlier tests.
  TGuardedFileService::Authentications = 0;
  struct Case {
    std::string token;
    bool runs;
  };
  // Each token causes one authentication call; only the execute grant lets STATUS run, and a read
  // grant is refused just like no token.
  for (const Case& c : {Case{"let-me-in", true}, Case{"read-only", false}, Case{"", false}}) {
    SCOPED_TRACE(c.token);
    Client.Token = c.token;
    if (c.runs)
      EXPECT_EQ(Call("STATUS", {Variant("t.frx")}, "GUARDED").AsArray()[1].AsInt64(), 1);
    else
      EXPECT_EQ(FailureOf("STATUS", {Variant("t.frx")}, "GUARDED"), "Not authenticated");
  }
  // One call per request, and three requests were made.
  EXPECT_EQ(TGuardedFileService::Authentications, 3);
  // Without the demand its authentication handler is never asked.
  auto* open = dynamic_cast<TkbmMWFileServiceDefinition*>(
      Server.RegisterServiceByName<TUnguardedFileService>("OPEN", false));
  open->RootPath = Root.string();
  Client.Token = "";
  EXPECT_EQ(Call("STATUS", {Variant("t.frx")}, "OPEN").AsArray()[1].AsInt64(), 1);
  // Still three, because the listed-only service never called the handler.
  EXPECT_EQ(TGuardedFileService::Authentications, 3);
}

TEST_F(FileServiceTest, AbandonedUploadsAreDroppedAfterMaxAge) {
  // The clock starts an hour past its zero point and moves only when the test moves it; the lock
  // is there because server threads read it while the test advances it.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clockLock;
  Pool.Now = [&] {
    std::lock_guard lock(clockLock);
    return now;
  };
  // Automatic collection is off, and the test calls CollectGarbage itself at chosen times.
  Pool.GarbageCollection = false;
  // Uploads idle for 60 seconds are dropped. At 59 seconds this one survives; a new block restarts
  // its count, 59 more seconds keep it, and the 60th second drops it.
  Pool.MaxAge = 60;
  Call("PUT",
       {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes(Pattern(64))), Variant(false)});
  EXPECT_EQ(UploadLeftovers(Root), 1);
  {
    std::lock_guard lock(clockLock);
    now += std::chrono::seconds(59);
  }
  Pool.CollectGarbage();
  EXPECT_EQ(Pool.UploadCount(), 1);
  // A block keeps the upload alive.
  Call("PUT",
       {Variant("t.frx"), Variant(std::int64_t{64}), Variant(Bytes(Pattern(64))), Variant(false)});
  {
    std::lock_guard lock(clockLock);
    now += std::chrono::seconds(59);
  }
  Pool.CollectGarbage();
  EXPECT_EQ(Pool.UploadCount(), 1);
  {
    std::lock_guard lock(clockLock);
    now += std::chrono::seconds(1);
  }
  Pool.CollectGarbage();
  EXPECT_EQ(Pool.UploadCount(), 0);
  EXPECT_EQ(UploadLeftovers(Root), 0);
  // Once dropped, the upload cannot be continued, and its target was never created.
  EXPECT_EQ(FailureOf("PUT", {Variant("t.frx"), Variant(std::int64_t{128}), Variant(Bytes("x")),
                              Variant(true)}),
            "No upload of 't.frx' is in progress");
  EXPECT_FALSE(fs::exists(Root / "t.frx"));
}

TEST_F(FileServiceTest, TheCollectionThreadDropsAbandonedUploads) {
  // A one-second interval and a maximum age of zero let the collection thread drop the upload on
  // its next run.
  Pool.GarbageInterval = 1;
  Pool.MaxAge = 0;
  Call("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes("x")), Variant(false)});
  // The collection drops the upload under the pool's lock and removes its file just after.
  EXPECT_TRUE(AwaitNoUploads(std::chrono::seconds(60)));
}

TEST_F(FileServiceTest, ThePoolRemovesUnfinishedUploadsWhenItGoes) {
  fs::path folder;
  {
    // The pool is used directly: caller 1 begins and writes, and the pool is then destroyed with
    // the upload unfinished.
    TkbmMWFilePool pool(nullptr);
    const TkbmMWFileRef file{Root.string(), "t.frx", "t.frx"};
    pool.BeginUpload(1, file);
    pool.WriteUpload(1, file, 0, Bytes("abc"));
    EXPECT_EQ(UploadLeftovers(Root), 1);
  }
  // Destroying the pool removed the temporary file, and the target was never made.
  EXPECT_EQ(UploadLeftovers(Root), 0);
  EXPECT_FALSE(fs::exists(Root / "t.frx"));
}

TEST_F(FileServiceTest, ClientsStoreAndReadAtTheSameTime) {
  constexpr int kClients = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  // Each thread builds its own transport and client, so four connections upload and read at once,
  // each with a file of 300 to 303 bytes.
  const int port = ServerTransport.BoundPort(0);
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      TkbmMWTCPIPIndyClientTransport transport(nullptr);
      transport.Host = "127.0.0.1";
      transport.Port = port;
      transport.StreamFormat = "STANDARD";
      transport.ConnectTimeout = 10;
      transport.RequestTimeout = 60;
      TkbmMWSimpleClient client(nullptr);
      client.SetTransport(&transport);
      const std::string name = "c" + std::to_string(i) + ".frx";
      const std::string content = Pattern(300 + static_cast<std::size_t>(i));
      try {
        // Blocks of 64 bytes: a 300-byte file ends with 44 bytes at offset 256, the only block
        // marked last.
        for (std::size_t offset = 0; offset < content.size(); offset += 64) {
          const std::string block = content.substr(offset, 64);
          client.Request("FILES", "kbmMW_1.0", "PUT",
                         {Variant(name), Variant(std::int64_t(offset)), Variant(Bytes(block)),
                          Variant(offset + block.size() == content.size())});
        }
        std::string back;
        // Reads until as many bytes as were sent have come back; any failure is recorded per
        // thread and checked after the join.
        while (back.size() < content.size())
          back += Text(client
                           .Request("FILES", "kbmMW_1.0", "GET",
                                    {Variant(name), Variant(std::int64_t(back.size()))})
                           .AsArray()[0]
                           .AsBytes());
        if (back != content)
          failures[static_cast<std::size_t>(i)] = "content differs";
      } catch (const Exception& e) {
        failures[static_cast<std::size_t>(i)] = e.Message();
      }
    });
  for (auto& t : threads)
    t.join();
  for (const auto& failure : failures)
    EXPECT_EQ(failure, "");
  // Each thread's file appears once in the name-sorted listing.
  EXPECT_EQ(Names(Call("LIST", {Variant("")})),
            (std::vector<std::string>{"c0.frx", "c1.frx", "c2.frx", "c3.frx"}));
}

// Two programs upload the same file at once, block by block in turn: each upload stays its own,
// and each client told that its upload succeeded finds exactly its file stored.
TEST_F(FileServiceTest, InterleavedUploadsOfOneFileNeverMix) {
  // b is 140 bytes: 128 B's followed by a 12-byte tail.
  const std::string a = Pattern(150);
  const std::string b = std::string(128, 'B') + "the end of B";
  OwnConnection clientA(ServerTransport.BoundPort(0));
  OwnConnection clientB(ServerTransport.BoundPort(0));
  EXPECT_EQ(clientA.Put("t.frx", 0, a.substr(0, 64), false), Variant(std::int64_t{64}));
  // Both clients start the same path at offset 0, and each connection keeps its own upload, so B's
  // start does not reset A's.
  EXPECT_EQ(clientB.Put("t.frx", 0, b.substr(0, 64), false), Variant(std::int64_t{64}));
  EXPECT_EQ(clientA.Put("t.frx", 64, a.substr(64, 64), false), Variant(std::int64_t{128}));
  EXPECT_EQ(clientA.Put("t.frx", 128, a.substr(128), true), Variant(std::int64_t{150}));
  // A finishes first and its whole file is stored; B's later finish replaces it with B's whole
  // file.
  EXPECT_EQ(ReadFile(Root / "t.frx"), a);
  EXPECT_EQ(clientB.Put("t.frx", 64, b.substr(64, 64), false), Variant(std::int64_t{128}));
  EXPECT_EQ(clientB.Put("t.frx", 128, b.substr(128), true), Variant(std::int64_t(b.size())));
  EXPECT_EQ(ReadFile(Root / "t.frx"), b);
  EXPECT_EQ(UploadLeftovers(Root), 0);
  EXPECT_EQ(Pool.UploadCount(), 0);
}

TEST_F(FileServiceTest, ConcurrentUploadsOfOneFileEachStoreTheirWholeFile) {
  constexpr int kRounds = 15;
  // The two contents differ in length, 300 and 273 bytes, so any mix of them shows in length or
  // bytes.
  const std::string contents[2] = {Pattern(300), std::string(260, 'z') + "second writer"};
  const fs::path file = Root / "shared.frx";
  std::vector<std::string> failures[2];
  std::atomic<int> mixed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      OwnConnection client(ServerTransport.BoundPort(0));
      for (int round = 0; round < kRounds; ++round) {
        // Each round is a whole upload. A failure is kept and the round skipped; a success is
        // checked against both whole contents.
        const std::string failure = client.Store("shared.frx", contents[i]);
        if (!failure.empty()) {
          failures[i].push_back(failure);
          continue;
        }
        // Told success: the file is a whole one, its own or the other's stored after it.
        const std::string stored = ReadFile(file);
        // The read may see the other client's file if it finished in between, so either whole
        // content counts and only a mix is counted.
        if (stored != contents[0] && stored != contents[1])
          ++mixed;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  const std::string stored = ReadFile(file);
  EXPECT_TRUE(stored == contents[0] || stored == contents[1]);
  EXPECT_EQ(UploadLeftovers(Root), 0);
  EXPECT_EQ(Pool.UploadCount(), 0);
}

// A folder on the way is swapped with a link to an outside folder again and again while clients
// read and store beneath it: nothing outside is ever read or written.
TEST_F(FileServiceTest, AFolderSwappedWithALinkNeverLeadsOutside) {
  constexpr int kRequests = 250;
  // sub is a real folder and swap a link to outside; exchanging them puts the link where sub was,
  // so sub/secret.txt alternates between the inside and outside files.
  WriteFile(Root / "sub" / "secret.txt", "inside");
  fs::create_directory_symlink(Outside, Root / "swap");
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  // RENAME_EXCHANGE swaps both names atomically, so at every moment sub is either the folder or
  // the link.
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (Root / "sub").c_str(), AT_FDCWD, (Root / "swap").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int insideReads = 0;
  int outsideReads = 0;
  int stored = 0;
  for (int i = 0; i < kRequests; ++i) {
    try {
      // Any text other than "inside" came from the outside file and is counted.
      const std::string text =
          Text(Call("GET", {Variant("sub/secret.txt")}).AsArray()[0].AsBytes());
      (text == "inside" ? insideReads : outsideReads) += 1;
    } catch (const Exception&) {
      // Refused while the link stood there: fine.
    }
    try {
      // A store through sub must land in the real folder or be refused; the outside folder's
      // entries are counted after the loop.
      Call("PUT", {Variant("sub/new" + std::to_string(i) + ".txt"), Variant(std::int64_t{0}),
                   Variant(Bytes("written")), Variant(true)});
      ++stored;
    } catch (const Exception&) {
    }
  }
  // The swapper checks stop on every turn of its loop, so the join follows soon after.
  stop = true;
  swapper.join();
  EXPECT_EQ(outsideReads, 0);
  EXPECT_EQ(ReadFile(Outside / "secret.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside), fs::directory_iterator()), 1);
  // The race really ran: the folder moved, and requests got through inside.
  EXPECT_GT(swaps, 0);
  // Swaps, inside reads and stores must all be positive, or the checks above would prove nothing.
  EXPECT_GT(insideReads, 0);
  EXPECT_GT(stored, 0);
}

TEST_F(FileServiceTest, AnUploadOverTheLargestFileSizeIsRefusedAndTheOldFileStays) {
  // With a largest file of 100 bytes, the second block would reach 128; it is refused, the upload
  // ends and the old file stays.
  Pool.MaxFileSize = 100;
  WriteFile(Root / "t.frx", "old template");
  const std::string content = Pattern(150);
  Call("PUT", {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes(content.substr(0, 64))),
               Variant(false)});
  EXPECT_EQ(
      FailureOf("PUT", {Variant("t.frx"), Variant(std::int64_t{64}),
                        Variant(Bytes(content.substr(64, 64))), Variant(false)}),
      "Cannot store 't.frx': it is larger than 100 bytes, the largest file the service takes");
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");
  EXPECT_EQ(UploadLeftovers(Root), 0);
  EXPECT_EQ(Pool.UploadCount(), 0);
  EXPECT_EQ(FailureOf("PUT", {Variant("t.frx"), Variant(std::int64_t{128}),
                              Variant(Bytes(content.substr(128))), Variant(true)}),
            "No upload of 't.frx' is in progress");
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");
  // A file of exactly the largest size is taken.
  Upload("t.frx", content.substr(0, 100));
  // The 100 bytes go as 64 and 36 and are stored, so a file exactly at the limit is allowed.
  EXPECT_EQ(ReadFile(Root / "t.frx"), content.substr(0, 100));
}

TEST_F(FileServiceTest, OpenUploadsAreLimitedAndHoldNoFileHandle) {
  Pool.MaxUploads = 3;
  Call("LIST", {Variant("")});  // the connection stands
  // Counted after the connection is open, so the socket is included and any later change comes
  // from uploads alone.
  const int handlesBefore = OpenHandles();
  for (const std::string name : {"a.frx", "b.frx", "c.frx"})
    Call("PUT",
         {Variant(name), Variant(std::int64_t{0}), Variant(Bytes(Pattern(64))), Variant(false)});
  EXPECT_EQ(Pool.UploadCount(), 3);
  // Three open uploads add no handle, because temporary files are not held open between blocks.
  EXPECT_EQ(OpenHandles(), handlesBefore);
  EXPECT_EQ(FailureOf("PUT", {Variant("d.frx"), Variant(std::int64_t{0}), Variant(Bytes("d")),
                              Variant(true)}),
            "Cannot store 'd.frx': 3 uploads are in progress, the most the service takes at once; "
            "try again later");
  EXPECT_FALSE(fs::exists(Root / "d.frx"));
  // Starting one of them over takes no further place; ending one makes room.
  Call("PUT", {Variant("a.frx"), Variant(std::int64_t{0}), Variant(Bytes("a")), Variant(false)});
  // a.frx, started over at offset 0, holds a single slot; finishing it makes room for d.frx.
  Call("PUT", {Variant("a.frx"), Variant(std::int64_t{1}), Variant(Bytes("a")), Variant(true)});
  EXPECT_EQ(ReadFile(Root / "a.frx"), "aa");
  Upload("d.frx", "d");
  EXPECT_EQ(ReadFile(Root / "d.frx"), "d");
  // b and c are still open, each with its temporary file.
  EXPECT_EQ(Pool.UploadCount(), 2);
  EXPECT_EQ(UploadLeftovers(Root), 2);
  EXPECT_EQ(OpenHandles(), handlesBefore);
}

// Run as a child by the test below: begins uploads under the root folder it is given, says so,
// and waits to be killed.
TEST(FileServiceKilledRun, BeginsUploadsAndWaitsToBeKilled) {
  // The environment variable marks this run as the child; an ordinary run skips here.
  const char* root = std::getenv("TW_KILLED_RUN_ROOT");
  if (root == nullptr)
    GTEST_SKIP() << "only run as the child of TemporaryFilesOfAKilledRunGoAtTheNextStart";
  TkbmMWFilePool pool(nullptr);
  // Two uploads by caller 1, one in a nested folder, each with one block written and neither
  // finished.
  for (const std::string name : {"t.frx", "sub/deeper/u.frx"}) {
    const TkbmMWFileRef file{root, name, name};
    pool.BeginUpload(1, file);
    pool.WriteUpload(1, file, 0, Bytes("unfinished"));
  }
  // This is the line the parent waits for; endl flushes it to the pipe before the child blocks.
  std::cout << "uploading" << std::endl;
  // pause blocks until a signal arrives. The parent's SIGKILL ends the process without running
  // destructors, so the temporary files remain.
  for (;;)
    ::pause();
}

TEST_F(FileServiceTest, TemporaryFilesOfAKilledRunGoAtTheNextStart) {
  WriteFile(Root / "t.frx", "old template");
  // A user's file whose name starts like a temporary one; UploadLeftovers counts it, and
  // RemoveLeftovers must keep it.
  WriteFile(Root / ".upload-notes", "a client's own file");
  // A look-alike in the outside folder, reachable through the out link, must survive too.
  WriteFile(Outside / ".upload-AbCd12", "outside the root");
  fs::create_directory_symlink(Outside, Root / "out");
  {
    // Runs this same test binary, filtered to the child test, passing the root in the environment
    // and capturing the child's output.
    testsupport::ChildProcess child(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=FileServiceKilledRun.BeginsUploadsAndWaitsToBeKilled"},
        {.Environment = {"TW_KILLED_RUN_ROOT=" + Root.string()}, .CaptureOutput = true});
    // On failure the child's output is printed to show what it said.
    ASSERT_TRUE(child.AwaitLine("uploading").has_value()) << child.Output();
    child.Signal(SIGKILL);
    const auto status = child.WaitForExit(std::chrono::seconds(60));
    // The child must have ended by a signal, not by exiting on its own.
    ASSERT_TRUE(status && WIFSIGNALED(*status));
  }
  // Beside the client's own ".upload-notes", one temporary file in each folder.
  ASSERT_EQ(UploadLeftovers(Root), 2);
  ASSERT_EQ(UploadLeftovers(Root / "sub" / "deeper"), 1);

  // The next run's pool, as the server starts: the leftovers go, nothing else.
  TkbmMWFilePool next(nullptr);
  // A fresh pool with no uploads removes both temporary files, one per folder, and nothing else.
  EXPECT_EQ(next.RemoveLeftovers(Root.string()), 2);
  EXPECT_EQ(UploadLeftovers(Root), 1);
  EXPECT_EQ(UploadLeftovers(Root / "sub" / "deeper"), 0);
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");
  EXPECT_EQ(ReadFile(Root / ".upload-notes"), "a client's own file");
  EXPECT_EQ(ReadFile(Outside / ".upload-AbCd12"), "outside the root");
  // An upload in progress keeps its file.
  Call("PUT", {Variant("v.frx"), Variant(std::int64_t{0}), Variant(Bytes("v")), Variant(false)});
  // The fixture's pool has v.frx's upload open, so its temporary file is not removed; the upload
  // then completes as "vv".
  EXPECT_EQ(Pool.RemoveLeftovers(Root.string()), 0);
  Call("PUT", {Variant("v.frx"), Variant(std::int64_t{1}), Variant(Bytes("v")), Variant(true)});
  EXPECT_EQ(ReadFile(Root / "v.frx"), "vv");
}

TEST_F(FileServiceTest, AuthenticatedOperationsNeedReadingOrWriting) {
  // Refusals count as failed logins; here they are answered at once.
  Server.LoginGuard().MaxDelay = std::chrono::milliseconds(0);
  WriteFile(Root / "t.frx", "template");
  auto* definition = dynamic_cast<TkbmMWFileServiceDefinition*>(
      Server.RegisterServiceByName<TAuthorizingFileService>("AUTH", false));
  definition->RootPath = Root.string();
  definition->SetBlockSize(64);
  const TDateTime someDay{45000.0};
  struct Operation {
    std::string function;
    TVariantArray args;
    bool writes;
  };
  const Operation operations[] = {
      {"LIST", {Variant("")}, false},
      {"STATUS", {Variant("t.frx")}, false},
      {"GET", {Variant("t.frx")}, false},
      {"PUT",
       {Variant("u.frx"), Variant(std::int64_t{0}), Variant(Bytes("new")), Variant(true)},
       true},
      {"SETSTATUS", {Variant("t.frx"), Variant::Null(), Variant(someDay)}, true},
      {"RENAME", {Variant("t.frx"), Variant("t2.frx")}, true},
      {"DELETE", {Variant("t.frx")}, true},
  };
  const auto timeBefore = fs::last_write_time(Root / "t.frx");
  // Every token meets every operation: read allows only LIST, STATUS and GET, write only the four
  // operations that change files, and execute, empty or unknown tokens are refused everything.
  for (const std::string token : {"", "execute", "read", "write", "unknown"})
    for (const Operation& op : operations) {
      SCOPED_TRACE("token '" + token + "', " + op.function);
      Client.Token = token;
      const bool allowed = (op.writes && token == "write") || (!op.writes && token == "read");
      const std::string failure = FailureOf(op.function, op.args, "AUTH");
      // Write operations that ran are undone so that the next token meets the same file: the new
      // file is removed, the time restored, the rename reversed and the deleted file rewritten
      // with its old time.
      if (allowed && op.writes) {
        // Run, then undone for the next token.
        EXPECT_EQ(failure, "(no failure)");
        if (op.function == "PUT")
          fs::remove(Root / "u.frx");
        if (op.function == "SETSTATUS")
          fs::last_write_time(Root / "t.frx", timeBefore);
        if (op.function == "RENAME")
          fs::rename(Root / "t2.frx", Root / "t.frx");
        if (op.function == "DELETE") {
          WriteFile(Root / "t.frx", "template");
          fs::last_write_time(Root / "t.frx", timeBefore);
        }
      } else if (allowed) {
        EXPECT_EQ(failure, "(no failure)");
      } else {
        // A refusal names the function and the path, or the root folder for LIST, and leaves the
        // files untouched.
        EXPECT_EQ(failure, "Access denied: " + op.function + " of " +
                               (op.function == "LIST" ? "the root folder"
                                                      : "'" + op.args[0].AsString() + "'") +
                               " is not permitted");
        EXPECT_EQ(ReadFile(Root / "t.frx"), "template");
        EXPECT_EQ(fs::last_write_time(Root / "t.frx"), timeBefore);
        EXPECT_FALSE(fs::exists(Root / "u.frx"));
        EXPECT_FALSE(fs::exists(Root / "t2.frx"));
      }
    }
  // Refused callers never reached the file access handler.
  Client.Token = "both";
  // Clearing the recorded paths shows what the handler hears from this point on.
  TTestFileService::Reset();
  TTestFileService::SharedPool = &Pool;
  EXPECT_EQ(Text(Call("GET", {Variant("t.frx")}, "AUTH").AsArray()[0].AsBytes()), "template");
  Client.Token = "read";
  EXPECT_TRUE(Contains(
      FailureOf("PUT",
                {Variant("t.frx"), Variant(std::int64_t{0}), Variant(Bytes("x")), Variant(true)},
                "AUTH"),
      "Access denied"));
  // Only the allowed GET reached the handler; the refused PUT stopped at authentication.
  EXPECT_EQ(TTestFileService::AskedPaths(), std::vector<std::string>{"t.frx"});
}

// A client's uploads belong to its connection: one address holds only its part of the slots, and
// when the connection ends its uploads and their temporary files go at once, not after MaxAge.
TEST_F(FileServiceTest, AClientsUploadsGoWhenItsConnectionEnds) {
  // With an hour's maximum age, only the end of the connection can explain the uploads vanishing
  // within 30 seconds.
  Pool.MaxAge = 3600;
  const int port = ServerTransport.BoundPort(0);
  {
    OwnConnection greedy(port);
    int accepted = 0;
    std::string refusal;
    // Tries as many uploads as the whole pool allows. The per-address limit stops them first, and
    // the refusal kept is from the last attempt, g with index MaxUploads - 1.
    for (int i = 0; i < Pool.MaxUploads; ++i) {
      try {
        greedy.Put("g" + std::to_string(i) + ".frx", 0, "begun", false);
        ++accepted;
      } catch (const Exception& e) {
        refusal = e.Message();
      }
    }
    // Only MaxUploadsPerAddress are accepted; the test depends on that limit being below
    // MaxUploads.
    EXPECT_EQ(accepted, Pool.MaxUploadsPerAddress);
    EXPECT_EQ(refusal, Format("Cannot store 'g%d.frx': %d uploads from this address are in "
                              "progress, the most the service takes from one address at once; "
                              "try again later",
                              Pool.MaxUploads - 1, Pool.MaxUploadsPerAddress));
    EXPECT_EQ(UploadLeftovers(Root), Pool.MaxUploadsPerAddress);
  }
  // The server notices the end on the connection's own thread; well before MaxAge.
  EXPECT_TRUE(AwaitNoUploads(std::chrono::seconds(30)));
  // A new connection can store again, because the ended connection's slots are free.
  OwnConnection other(port);
  EXPECT_EQ(other.Store("other.frx", "mine"), "");
  EXPECT_EQ(ReadFile(Root / "other.frx"), "mine");
}

TEST_F(FileServiceTest, OneAddressHoldsAtMostItsPartOfTheUploads) {
  // Five uploads in all and two per address, traced case by case below.
  Pool.MaxUploads = 5;
  Pool.MaxUploadsPerAddress = 2;
  // Begins an upload directly on the pool for a caller id and address, returning the refusal
  // message or an empty string.
  const auto begin = [&](std::uint64_t caller, const std::string& address,
                         const std::string& name) -> std::string {
    try {
      Pool.BeginUpload(caller, TkbmMWFileRef{Root.string(), name, name}, address);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  };
  const std::string addressFull =
      "uploads from this address are in progress, the most the service takes from one address";
  const std::string allFull = "5 uploads are in progress, the most the service takes at once";
  struct Case {
    std::uint64_t caller;
    std::string address;
    std::string name;
    std::string refusal;  // a part of it; "" accepted
  };
  const Case cases[] = {
      {1, "127.0.0.2", "a.frx", ""},
      {2, "127.0.0.2", "b.frx", ""},  // another connection of the same address
      {3, "127.0.0.2", "c.frx", addressFull},
      {1, "127.0.0.2", "a.frx", ""},  // starting one's own over takes no further place
      {4, "127.0.0.3", "d.frx", ""},
      {5, "127.0.0.3", "e.frx", ""},
      {6, "127.0.0.4", "f.frx", ""},
      {7, "127.0.0.5", "g.frx", allFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.name);
    const std::string failure = begin(c.caller, c.address, c.name);
    if (c.refusal.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_TRUE(Contains(failure, c.refusal)) << failure;
  }
  EXPECT_EQ(Pool.UploadCount(), 5);
  // The end of connection 1 makes room for its address.
  Pool.DropCaller(1);
  EXPECT_EQ(Pool.UploadCount(), 4);
  EXPECT_EQ(begin(3, "127.0.0.2", "c.frx"), "");
}

// A path of repeated folder names, count levels deep ("d/d/.../d").
std::string Levels(int count) {
  std::string path;
  for (int i = 0; i < count; ++i)
    path += i == 0 ? "d" : "/d";
  return path;
}

TEST_F(FileServiceTest, APathDeeperThanTheLimitIsRefusedBeforeAnythingIsMade) {
  // One folder past the limit; the refusal text assumes a limit of 64.
  const std::string tooDeep = Levels(kbmMWMaxFolderDepth + 1) + "/t.frx";
  const std::string refusal =
      "The path lies deeper than 64 folders beneath the file service's root folder";
  EXPECT_EQ(FailureOf("PUT", {Variant(tooDeep), Variant(std::int64_t{0}), Variant(Bytes("x")),
                              Variant(true)}),
            refusal);
  for (const std::string function : {"LIST", "STATUS", "GET"})
    EXPECT_EQ(FailureOf(function, {Variant(tooDeep)}), refusal) << function;
  // The refused PUT made no folder, so the root is still empty.
  EXPECT_TRUE(fs::is_empty(Root));
  EXPECT_EQ(Pool.UploadCount(), 0);
  // At the limit a template is stored.
  const std::string atLimit = Levels(kbmMWMaxFolderDepth) + "/t.frx";
  Upload(atLimit, "deep");
  EXPECT_EQ(ReadFile(Root / atLimit), "deep");
  // A link that leads to the deepest folder adds no depth to paths through it.
  fs::create_directory_symlink(Levels(kbmMWMaxFolderDepth), Root / "deep");
  // Through a relative link to the deepest folder, depth is measured where the link leads: the
  // file reads back, and a folder beneath it would be one too deep.
  EXPECT_EQ(Text(Call("GET", {Variant("deep/t.frx")}).AsArray()[0].AsBytes()), "deep");
  EXPECT_EQ(FailureOf("PUT", {Variant("deep/x/t.frx"), Variant(std::int64_t{0}),
                              Variant(Bytes("x")), Variant(true)}),
            refusal);
  // The refused PUT created no folder x at the deepest level.
  EXPECT_FALSE(fs::exists(Root / Levels(kbmMWMaxFolderDepth) / "x"));
}

// Runs f on a thread of its own with a stack of the given size.
void RunWithStack(std::size_t stackSize, const std::function<void()>& f) {
  // Runs f on a POSIX thread with the given stack size and waits for it; f is passed by address,
  // which stays valid because the join comes before the return.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

// A chain of folders "d" in a folder, deeper than any path the system can name; made and removed
// one folder at a time beneath open handles.
class DeepTree {
 public:
  // Each mkdirat and openat is relative to the previous folder's handle, so the system is never
  // given a path longer than one name, and at most two handles are open at once.
  DeepTree(const fs::path& folder, int levels) : FFolder(folder), FLevels(levels) {
    int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && handle >= 0; ++i) {
      ::mkdirat(handle, "d", 0700);
      const int next = ::openat(handle, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(handle);
      handle = next;
    }
    // A failed open ends the loop and throws, leaving behind whatever levels were made.
    if (handle < 0)
      throw std::runtime_error("cannot make the deep tree");
    ::close(handle);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  // Removal must go bottom up, because a folder can only be removed once it is empty: handles are
  // opened down the chain, the deepest is closed, and each level then removes its child d and
  // closes.
  ~DeepTree() {
    // Down to the deepest, then each folder removed from the one above it.
    std::vector<int> way{::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < FLevels && way.back() >= 0; ++i)
      way.push_back(::openat(way.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::close(way.back());
    way.pop_back();
    while (!way.empty()) {
      if (way.back() >= 0) {
        ::unlinkat(way.back(), "d", AT_REMOVEDIR);
        ::close(way.back());
      }
      way.pop_back();
    }
  }

 private:
  fs::path FFolder;
  int FLevels;
};

// A tree far deeper than paths may reach, made on disk by other means, is listed down to the
// limit on a thread with a 2 MiB stack, holding a bounded number of handles.
TEST_F(FileServiceTest, ListingADeepTreeStopsAtTheLimitWithFewHandlesAndLittleStack) {
  // As deep as a path the system can still name: the cleanup removes it by name.
  constexpr int kLevels = 2000;
  // 2000 levels, far beyond the depth at which the listing stops.
  const DeepTree tree(Root, kLevels);
  std::atomic<int> mostHandles = 0;
  // Runs for each folder entered and records the most handles seen, showing that open handles do
  // not grow with depth.
  TTestFileService::Grant = [&](const std::string&) {
    // Asked for every folder the listing enters, while it holds the folders above.
    mostHandles = std::max(mostHandles.load(), OpenHandles());
    return kAllRights;
  };
  const int handlesBefore = OpenHandles();
  TkbmMWAnswer answer;
  // 2 << 20 bytes is a 2 MiB stack; the request goes straight to the server without a transport.
  RunWithStack(std::size_t{2} << 20, [&] {
    TkbmMWRequest request;
    request.Service = "FILES";
    request.ServiceVersion = "kbmMW_1.0";
    request.Function = "LIST";
    request.Args = {Variant(""), Variant(true)};
    TMemoryStream in;
    answer = Server.ProcessRequest(nullptr, request, in);
  });
  ASSERT_TRUE(answer.Ok) << answer.ErrorMessage;
  const std::vector<std::string> names = Names(answer.Result);
  // The listing holds limit plus one entries: folders down to the limit are entered, and the next
  // d is listed but not entered. With a limit of 64 that is 65 names, the last one 65 levels deep.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kbmMWMaxFolderDepth) + 1);
  EXPECT_EQ(names.back(), Levels(kbmMWMaxFolderDepth + 1));
  // At most eight handles beyond one per level, so the 2000-level tree never holds anything like
  // 2000 handles.
  EXPECT_LE(mostHandles - handlesBefore, kbmMWMaxFolderDepth + 8);
}

// A small file system of its own over a folder, or where it cannot be mounted a limit of the
// size of the files this process writes; Ready() false when neither can be had.
class SmallFileSystem {
 public:
  // First tries a tmpfs of the given size over the folder; failing that, lowers this process's
  // file size limit to the same number of bytes.
  SmallFileSystem(const fs::path& folder, std::size_t bytes) : FFolder(folder) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tw-small", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      FMounted = true;
      return;
    }
    FMountFailure = std::strerror(errno);
    // If getrlimit fails, both flags stay false and Ready() reports that neither way worked.
    if (::getrlimit(RLIMIT_FSIZE, &FOldLimit) != 0)
      return;
    rlimit limit = FOldLimit;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // Past the limit a write fails with EFBIG instead of ending the process.
    FOldSignal = std::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to every file this process writes, not only those in the folder.
    FLimited = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  // MNT_DETACH unmounts lazily, even if something still uses the mount; the old limit and SIGXFSZ
  // action are restored when the limit was set.
  ~SmallFileSystem() {
    if (FMounted)
      ::umount2(FFolder.c_str(), MNT_DETACH);
    if (FLimited) {
      ::setrlimit(RLIMIT_FSIZE, &FOldLimit);
      std::signal(SIGXFSZ, FOldSignal);
    }
  }
  bool Ready() const { return FMounted || FLimited; }
  std::string Why() const { return "no tmpfs (" + FMountFailure + ") and no file size limit"; }

 private:
  fs::path FFolder;
  bool FMounted = false;
  bool FLimited = false;
  std::string FMountFailure;
  rlimit FOldLimit{};
  void (*FOldSignal)(int) = SIG_DFL;
};

// A disk that fills up in the middle of a block: the block is refused and taken back, the old
// template stays, and the upload ended at what was acknowledged stores exactly those bytes.
TEST_F(FileServiceTest, AFullDiskNeverStoresMoreOrFewerBytesThanAcknowledged) {
  // A 4 MiB disk and 6 MiB of content, so the upload must run out of space partway.
  constexpr std::size_t kDisk = 4u << 20;
  const SmallFileSystem disk(Root, kDisk);
  if (!disk.Ready())
    GTEST_SKIP() << disk.Why();
  WriteFile(Root / "t.frx", "old template");
  // Not a whole number of pages, so that some block straddles the end of the free space.
  Definition->SetBlockSize(10000);
  const std::string content = Pattern(kDisk + kDisk / 2);
  std::int64_t acknowledged = 0;
  std::string failure;
  // Every block is sent as not last; the loop stops at the first refusal, and acknowledged holds
  // the offset returned for the last accepted block.
  for (std::size_t offset = 0; offset < content.size(); offset += 10000) {
    try {
      acknowledged = Call("PUT", {Variant("t.frx"), Variant(std::int64_t(offset)),
                                  Variant(Bytes(content.substr(offset, 10000))), Variant(false)})
                         .AsInt64();
    } catch (const Exception& e) {
      failure = e.Message();
      break;
    }
  }
  // The failure names the file, and the old template is still in place.
  ASSERT_TRUE(Contains(failure, "Cannot store 't.frx': ")) << failure;
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(ReadFile(Root / "t.frx"), "old template");
  // Each temporary file holds exactly the acknowledged bytes, so the partly written block was
  // taken back.
  for (const auto& entry : fs::directory_iterator(Root)) {
    if (entry.path().filename().string().rfind(".upload-", 0) == 0) {
      EXPECT_EQ(fs::file_size(entry.path()), static_cast<std::uintmax_t>(acknowledged));
    }
  }
  // The client ends its upload at what the server acknowledged.
  EXPECT_EQ(Call("PUT", {Variant("t.frx"), Variant(acknowledged), Variant(TBytes{}), Variant(true)})
                .AsInt64(),
            acknowledged);
  // An empty last block at the acknowledged offset ends the upload and stores exactly those bytes.
  EXPECT_EQ(ReadFile(Root / "t.frx"), content.substr(0, static_cast<std::size_t>(acknowledged)));
  EXPECT_EQ(UploadLeftovers(Root), 0);
}

}  // namespace
