// The report template file service: its class, its handlers, and real clients storing and reading
// templates through a serving data module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "kbmMWFileService.h"
#include "kbmMWServer.h"
#include "kvReportTemplatesService.h"
#include "udmKVServer.h"

using namespace core_test;
namespace fs = std::filesystem;

namespace {

// The six file rights the service hands out: delete, rename and the four set-status rights are not
// among them.
const TkbmMWFileAccessPermissions kTemplateRights = {mwfapList,      mwfapGet,     mwfapPut,
                                                     mwfapOverwrite, mwfapSubDirs, mwfapStatus};

// Reads the whole file as raw bytes into one string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the characters one for one into a byte array, the form PUT blocks take.
TBytes Bytes(const std::string& text) {
  return TBytes(text.begin(), text.end());
}

// The module as the host program creates it: the program's one data module.
class ReportTemplateServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { Module.reset(); }

  // Also points the global dmKVServer at the new module. Services built afterwards take their file
  // pool from it, so tests call this before creating a service that needs the pool.
  TdmKVServer& CreateModule() {
    Module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    dmKVServer = Module.get();
    return *Module;
  }

  ProgramFolderScope Folder;
  std::unique_ptr<TdmKVServer> Module;
};

TEST_F(ReportTemplateServiceTest, ClassDescribesItselfToTheMiddleware) {
  EXPECT_EQ(TbmReportTemplateService::GetPrefServiceName(), "BRIGHTMOOR_FILESERVICE");
  EXPECT_EQ(TbmReportTemplateService::GetDescriptionAbstract(),
            "Сервис обеспечиваете передачу шаблонов отчетов на клиента");
  EXPECT_EQ(TbmReportTemplateService::GetFlags(), TkbmMWServiceFlags{mwsfListed});
  EXPECT_EQ(TbmReportTemplateService::GetVersion(), "kbmMW_1.0");
  // CreateDefinition must yield a file service definition, which the dynamic_cast checks.
  EXPECT_NE(dynamic_cast<TkbmMWFileServiceDefinition*>(
                TbmReportTemplateService::CreateDefinition().get()),
            nullptr);
}

TEST_F(ReportTemplateServiceTest, EveryInstanceIsBuiltFromTheModuleDefinition) {
  {
    // Before the program has its data module there is no pool to share.
    TbmReportTemplateService alone(nullptr);
    EXPECT_EQ(alone.FilePool, nullptr);
  }
  TdmKVServer& module = CreateModule();
  // Two instances in a row: each one, not just the first, gets statistics off, both handlers and
  // the module's pool.
  for (int i = 0; i < 2; ++i) {
    TbmReportTemplateService service(nullptr);
    EXPECT_FALSE(service.GatherStatistics);
    EXPECT_TRUE(static_cast<bool>(service.OnAuthenticate));
    EXPECT_TRUE(static_cast<bool>(service.OnFileAccess));
    EXPECT_EQ(service.FilePool, module.kbmMWFilePool);
  }
}

TEST_F(ReportTemplateServiceTest, TheTokenGrantsExactlyReadingAndWriting) {
  TdmKVServer& module = CreateModule();
  TbmReportTemplateService service(nullptr);
  struct Case {
    std::string setting;
    std::string token;
    TkbmMWAccessPermissions before;
    bool granted;
  };
  // Only an exact, case-sensitive match with the setting grants access. A leading zero,
  // surrounding spaces, a prefix, a longer string or a case change is refused.
  const Case cases[] = {
      {"629", "629", {}, true},
      {"629", "629", {mwapExecute, mwapAdmin, mwapRead}, true},
      {"629", "0629", {mwapDelete}, false},
      {"629", "629 ", {mwapDelete}, false},
      {"629", " 629", {}, false},
      {"629", "", {mwapExecute}, false},
      {"629", "62", {}, false},
      {"629", "6290", {}, false},
      // The token comes from the settings file.
      {"s3cret", "629", {}, false},
      {"s3cret", "s3cret", {mwapAdmin}, true},
      {"s3cret", "S3CRET", {}, false},
      // An empty setting lets no caller in, not even one without a token.
      {"", "", {mwapInsert}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting '" + c.setting + "', token '" + c.token + "'");
    // The setting changes on the live module between cases while the same service instance handles
    // them all, so the outcome follows the setting at the moment of the call.
    module.FileServiceToken = c.setting;
    TkbmMWAccessPermissions perm = c.before;
    service.OnAuthenticate(&service, TkbmMWClientIdentity{"_resources_", "946", c.token}, perm);
    // A grant replaces whatever was there with exactly read and write. A refusal leaves the
    // permissions as they came in, so {mwapDelete} stays {mwapDelete}.
    const TkbmMWAccessPermissions expected =
        c.granted ? TkbmMWAccessPermissions{mwapRead, mwapWrite} : c.before;
    EXPECT_EQ(perm, expected);
  }
}

TEST_F(ReportTemplateServiceTest, AnyPathGetsTheSameSixRights) {
  TbmReportTemplateService service(nullptr);
  const TkbmMWFileAccessPermissions everything = {mwfapList,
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
  // Empty, nested, parent-relative and absolute paths all end with kTemplateRights, whether the
  // rights came in empty, complete or holding only delete. The handler sets the rights; it does
  // not add to or take from them.
  for (const std::string path : {"", "a.frx", "sub/deeper/b.frx", "../x", "/etc/passwd"})
    for (const auto& before :
         {TkbmMWFileAccessPermissions{}, everything, TkbmMWFileAccessPermissions{mwfapDelete}}) {
      SCOPED_TRACE(path);
      TkbmMWFileAccessPermissions granted = before;
      service.OnFileAccess(&service, path, granted);
      EXPECT_EQ(granted, kTemplateRights);
    }
}

// A client of the report template service, as an outside program has one.
class TemplateClient {
 public:
  // Connects over loopback with transfer verification. It logs in with the kiosk's account, so the
  // file service sits behind the same server login as the queries.
  explicit TemplateClient(int port) {
    FTransport.Host = "127.0.0.1";
    FTransport.Port = port;
    FTransport.StreamFormat = "STANDARD";
    FTransport.VerifyTransfer = true;
    FTransport.ConnectTimeout = 10;
    FTransport.RequestTimeout = 60;
    FClient.SetTransport(&FTransport);
    FClient.Username = KioskUserName;
    FClient.Password = KioskPassword;
    FClient.Token = "629";  // the file service token of the default settings
  }

  Variant Call(const std::string& function, const TVariantArray& args) {
    // Every call names VORMEX_FILESERVICE, the name the service is registered under.
    return FClient.Request("VORMEX_FILESERVICE", ServiceVersion, function, args);
  }
  // Returns the exception's message, or "(no failure)" when the call succeeds, so a comparison
  // against an expected message fails visibly on success.
  std::string FailureOf(const std::string& function, const TVariantArray& args) {
    try {
      Call(function, args);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no failure)";
  }
  // Sends the text in blocks of blockSize at increasing offsets and marks a block final when
  // offset plus its length reaches the end. 20000 bytes in 8192-byte blocks go as 8192, 8192 and
  // 3616. With the do-while, empty text still sends one final, empty block.
  void Store(const std::string& path, const std::string& text, std::size_t blockSize) {
    std::size_t offset = 0;
    do {
      const std::string block = text.substr(offset, blockSize);
      Call("PUT", {Variant(path), Variant(std::int64_t(offset)), Variant(Bytes(block)),
                   Variant(offset + block.size() == text.size())});
      offset += block.size();
    } while (offset < text.size());
  }
  // Asks for the block at the length read so far. The answer's first element is the block and its
  // second is the file's total size. The loop stops on an empty block or once the text reaches
  // that size, so a 20000-byte file takes three GETs.
  std::string Load(const std::string& path) {
    std::string text;
    for (;;) {
      const auto answer = Call("GET", {Variant(path), Variant(std::int64_t(text.size()))});
      const TBytes block = answer.AsArray()[0].AsBytes();
      text.append(block.begin(), block.end());
      if (block.empty() || static_cast<std::int64_t>(text.size()) >= answer.AsArray()[1].AsInt64())
        return text;
    }
  }
  void SetPassword(const std::string& password) { FClient.Password = password; }
  void SetToken(const std::string& token) { FClient.Token = token; }

 private:
  TkbmMWTCPIPIndyClientTransport FTransport{nullptr};
  TkbmMWSimpleClient FClient{nullptr};
};

class ServingTemplatesTest : public ReportTemplateServiceTest {
 protected:
  // Gives the module a database to serve, beside the program folder of the base fixture.
  testsupport::TestDatabaseCopy Copy;
};

// A settings file without a "FileService" section: the templates live in "Files/" beside the
// program, in blocks of 8192 bytes.
TEST_F(ServingTemplatesTest, ClientsStoreAndReadTemplatesBesideTheProgram) {
  // Both transports ask for port 0, and the clients learn the serving port from MainPort.
  WriteSettingsFile("[Connection]\nDBName=" + Copy.Path() +
                    "\n[Transport]\nIP=127.0.0.1\nPort=0\n"
                    "[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n");
  TdmKVServer& module = CreateModule();
  module.InitServer();
  // Without that section the root is the program's Files/ folder and blocks are 8192 bytes.
  EXPECT_EQ(module.sdReportTemplates->RootPath, (ProgramFolder() / "Files/").string());
  EXPECT_EQ(module.sdReportTemplates->BlockSize(), 8192);
  // Clients reach the service only under the name it is registered with.
  EXPECT_EQ(module.kbmMWServer->FindServiceDefinition("BRIGHTMOOR_FILESERVICE", ""), nullptr);
  module.SetActive(true);

  TemplateClient client(MainPort(module));
  // The byte pattern i * 31 % 251 fills 20000 bytes and includes zero bytes, so handling that
  // stopped at a zero would show.
  std::string report(20000, '\0');
  for (std::size_t i = 0; i < report.size(); ++i)
    report[i] = static_cast<char>(i * 31 % 251);
  client.Store("guests/card.frx", report, 8192);
  const fs::path stored = ProgramFolder() / "Files" / "guests" / "card.frx";
  // The file lands under Files/guests, a subfolder the upload itself had to create.
  EXPECT_EQ(ReadFile(stored), report);
  EXPECT_EQ(client.Load("guests/card.frx"), report);
  // A GET without an offset answers the first 8192 bytes along with the total of 20000.
  const auto block = client.Call("GET", {Variant("guests/card.frx")}).AsArray();
  EXPECT_EQ(block[0].AsBytes().size(), 8192u);
  EXPECT_EQ(block[1].AsInt64(), 20000);

  // Storing over an existing template replaces it.
  client.Store("guests/card.frx", "version 2", 8192);
  EXPECT_EQ(client.Load("guests/card.frx"), "version 2");

  // Listing with subfolders and status are allowed.
  const auto listing = client.Call("LIST", {Variant(""), Variant(true)}).AsArray();
  // The recursive listing gives the folder before the file, each path relative to the root.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].AsArray()[0].AsString(), "guests");
  EXPECT_EQ(listing[1].AsArray()[0].AsString(), "guests/card.frx");
  // 9 is the length of "version 2", the content that replaced the template.
  EXPECT_EQ(client.Call("STATUS", {Variant("guests/card.frx")}).AsArray()[1].AsInt64(), 9);

  // Deleting, renaming and changing status are refused, and the template stays.
  const TDateTime someDay{45000.0};
  EXPECT_EQ(client.FailureOf("DELETE", {Variant("guests/card.frx")}),
            "Access denied: DELETE of 'guests/card.frx' is not permitted");
  EXPECT_EQ(client.FailureOf("RENAME", {Variant("guests/card.frx"), Variant("guests/x.frx")}),
            "Access denied: RENAME of 'guests/card.frx' is not permitted");
  // Only the modification time is given, with the creation time left Null, and the refusal names
  // exactly that part.
  EXPECT_EQ(client.FailureOf("SETSTATUS",
                             {Variant("guests/card.frx"), Variant::Null(), Variant(someDay)}),
            "Access denied: SETSTATUS of the modification time of 'guests/card.frx' is not "
            "permitted");
  // The refused operations changed nothing: the content stays and no renamed file exists.
  EXPECT_EQ(ReadFile(stored), "version 2");
  EXPECT_FALSE(fs::exists(ProgramFolder() / "Files" / "guests" / "x.frx"));

  // The settings file beside the folder, password and all, is out of reach.
  EXPECT_EQ(client.FailureOf("GET", {Variant("../Tarnwell.ini")}),
            "Path '../Tarnwell.ini' lies outside the file service's root folder");
  const std::string settings = ReadSettingsFile();
  // A PUT to the same outside path is refused as well, and the settings file stays byte for byte.
  EXPECT_EQ(client.FailureOf("PUT", {Variant("../Tarnwell.ini"), Variant(std::int64_t{0}),
                                     Variant(Bytes("[Connection]\n")), Variant(true)}),
            "Path '../Tarnwell.ini' lies outside the file service's root folder");
  EXPECT_EQ(ReadSettingsFile(), settings);

  // File requests carry the server's account like every other request.
  client.SetPassword("945");
  EXPECT_EQ(client.FailureOf("GET", {Variant("guests/card.frx")}), "Not authenticated");
}

TEST_F(ServingTemplatesTest, TheSmallestBlockSizeCarriesATemplateInManyPieces) {
  // The block size of 64 is added to the serving settings, so the 203-byte report goes as blocks
  // of 64, 64, 64 and 11.
  WriteSettingsFile(ServingSettings(Copy.Path(), "FileServiceBlockSize=64\n"));
  TdmKVServer& module = CreateModule();
  module.InitServer();
  module.SetActive(true);
  TemplateClient client(MainPort(module));
  const std::string report = std::string(200, 'r') + "end";
  client.Store("r.frx", report, 64);
  EXPECT_EQ(client.Load("r.frx"), report);
  // One byte over the block size is refused, and the message names both sizes.
  EXPECT_EQ(client.FailureOf("PUT", {Variant("big.frx"), Variant(std::int64_t{0}),
                                     Variant(Bytes(std::string(65, 'x'))), Variant(true)}),
            "A block of 65 bytes exceeds the block size of 64 bytes");
  // Neither the finished upload nor the refused one leaves an upload open.
  EXPECT_EQ(module.kbmMWFilePool->UploadCount(), 0);
}

// The templates are guarded by the file service token: without it a client holding the
// server's account lists, inspects, reads and stores nothing.
TEST_F(ServingTemplatesTest, OnlyTheTokenOpensTheTemplates) {
  WriteSettingsFile(ServingSettings(Copy.Path()));
  TdmKVServer& module = CreateModule();
  module.InitServer();
  // Wrong tokens count as failed logins; here they are answered at once.
  module.kbmMWServer->LoginGuard().MaxDelay = std::chrono::milliseconds(0);
  module.SetActive(true);
  const fs::path files = ProgramFolder() / "Files";
  fs::create_directories(files / "guests");
  { std::ofstream(files / "guests" / "card.frx") << "template"; }
  struct Operation {
    std::string function;
    TVariantArray args;
    std::string path;
  };
  // Each operation is paired with the path its refusal names. The second PUT is not final, so it
  // would leave an upload open if it were let through.
  const Operation operations[] = {
      {"LIST", {Variant("guests"), Variant(true)}, "guests"},
      {"STATUS", {Variant("guests/card.frx")}, "guests/card.frx"},
      {"GET", {Variant("guests/card.frx")}, "guests/card.frx"},
      {"PUT",
       {Variant("guests/card.frx"), Variant(std::int64_t{0}), Variant(Bytes("pwned")),
        Variant(true)},
       "guests/card.frx"},
      {"PUT",
       {Variant("guests/new.frx"), Variant(std::int64_t{0}), Variant(Bytes("pwned")),
        Variant(false)},
       "guests/new.frx"},
  };
  TemplateClient client(MainPort(module));
  // Six wrong tokens, among them empty and near misses, times five operations. Each is answered
  // with an access denial naming the function and the path.
  for (const std::string token : {"", "628", "0629", "629 ", " 629", "6290"}) {
    client.SetToken(token);
    for (const Operation& op : operations) {
      SCOPED_TRACE("token '" + token + "', " + op.function + " " + op.path);
      EXPECT_EQ(client.FailureOf(op.function, op.args),
                "Access denied: " + op.function + " of '" + op.path + "' is not permitted");
    }
  }
  // Nothing was touched.
  EXPECT_EQ(ReadFile(files / "guests" / "card.frx"), "template");
  // Only card.frx is in guests: the non-final PUT created no new.frx, and the next line shows no
  // upload was opened either.
  EXPECT_EQ(std::distance(fs::directory_iterator(files / "guests"), fs::directory_iterator()), 1);
  EXPECT_EQ(module.kbmMWFilePool->UploadCount(), 0);

  // With the token each operation runs.
  client.SetToken("629");
  EXPECT_EQ(client.Call("LIST", {Variant("guests"), Variant(true)}).AsArray().size(), 1u);
  // 8 is the length of "template".
  EXPECT_EQ(client.Call("STATUS", {Variant("guests/card.frx")}).AsArray()[1].AsInt64(), 8);
  EXPECT_EQ(client.Load("guests/card.frx"), "template");
  client.Store("guests/card.frx", "version 2", 8192);
  EXPECT_EQ(ReadFile(files / "guests" / "card.frx"), "version 2");

  // The server's account is checked before the token.
  client.SetPassword("945");
  EXPECT_EQ(client.FailureOf("GET", {Variant("guests/card.frx")}), "Not authenticated");
}

// Uploads up to the part of one address hold no file handle, and the guest lookup goes on.
TEST_F(ServingTemplatesTest, OpenUploadsUpToTheLimitLeaveLookupsServed) {
  WriteSettingsFile(ServingSettings(Copy.Path()));
  TdmKVServer& module = CreateModule();
  module.InitServer();
  module.SetActive(true);
  TemplateClient client(MainPort(module));
  Client kiosk(MainPort(module), "STANDARD");
  ASSERT_EQ(kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
  client.Store("open/first.frx", "stored", 8192);  // the connection and the folder stand
  // Counts this process's open descriptors through /proc/self/fd, which exists only on Linux.
  const auto handles = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  // Counted after the first store, so the connection and the folder are already in the baseline.
  const auto handlesBefore = handles();
  const int limit = module.kbmMWFilePool->MaxUploadsPerAddress;
  // Each of these non-final PUTs leaves an upload open. The count reaches limit while the
  // descriptor count stays where it was, so open uploads keep no file open between blocks.
  for (int i = 0; i < limit; ++i)
    client.Call("PUT", {Variant("open/" + std::to_string(i) + ".frx"), Variant(std::int64_t{0}),
                        Variant(Bytes("begun")), Variant(false)});
  EXPECT_EQ(module.kbmMWFilePool->UploadCount(), limit);
  EXPECT_EQ(handles(), handlesBefore);
  // One more upload from the same address is refused, with the limit in the message, even though
  // its block is final.
  EXPECT_EQ(client.FailureOf("PUT", {Variant("open/one-more.frx"), Variant(std::int64_t{0}),
                                     Variant(Bytes("x")), Variant(true)}),
            "Cannot store 'open/one-more.frx': " + std::to_string(limit) +
                " uploads from this address are in progress, the most the service takes from "
                "one address at once; try again later");
  // Three lookups on the kiosk's own connection still find the VIP guest while the uploads stay
  // open.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kiosk.Call("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), Variant("OK"));
    const TkbmTableContent table = kiosk.ResultTable();
    ASSERT_EQ(table.Records.size(), 1u);
    std::string name;
    for (std::size_t i = 0; i < table.FieldDefs.size(); ++i)
      if (table.FieldDefs[i].Name == "NAME")
        name = table.Records[0][i].AsString();
    EXPECT_EQ(name, VipGuestName);
  }
}

// Guessing the file service token: every wrong token counts as a failed login of the address, so
// eight connections of one address guess no faster than one at the slowed rate, and the log names
// the address and the operation, never a token.
TEST_F(ServingTemplatesTest, WrongTokensAreSlowedAndLoggedPerAddressLikeFailedLogins) {
  WriteSettingsFile(ServingSettings(Copy.Path()));
  TdmKVServer& module = CreateModule();
  module.InitServer();
  // The test reads the log only under the same lock, after the threads are joined.
  std::mutex logLock;
  std::vector<std::string> log;
  module.kbmMWServer->OnLog = [&](const std::string& line) {
    std::lock_guard lock(logLock);
    log.push_back(line);
  };
  auto& guard = module.kbmMWServer->LoginGuard();
  // Short delays keep the test quick: 40 ms for the first slowed failure, doubling up to 80 ms.
  guard.FirstDelay = std::chrono::milliseconds(40);
  guard.MaxDelay = std::chrono::milliseconds(80);
  module.SetActive(true);
  // Eight connections times four guesses make 32 wrong tokens from 127.0.0.1.
  constexpr int kConnections = 8;
  constexpr int kGuesses = 4;
  const int port = MainPort(module);
  // One slot per connection, written only by its own thread, so no lock is needed. An empty slot
  // means every guess got the expected refusal.
  std::vector<std::string> unexpected(kConnections);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c)
    threads.emplace_back([&, c] {
      TemplateClient client(port);
      for (int g = 0; g < kGuesses; ++g) {
        // Each connection and guess gets a distinct token, so the log check can search for
        // "guess-" anywhere.
        client.SetToken("guess-" + std::to_string(c) + "-" + std::to_string(g));
        const std::string failure = client.FailureOf("LIST", {Variant("")});
        // With an empty path, the refusal names the root folder.
        if (failure != "Access denied: LIST of the root folder is not permitted")
          unexpected[static_cast<std::size_t>(c)] = failure;
      }
    });
  for (auto& thread : threads)
    thread.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& failure : unexpected)
    EXPECT_EQ(failure, "");
  // The delayed answers of the address wait in one queue, each due its delay after the one
  // before it: together they take at least the sum of the delays.
  std::chrono::milliseconds least{0};
  // The loop counts only the failures after the first FreeFailures. The n-th of those waits
  // FirstDelay times 2^(n-1), capped at MaxDelay. With 40 and 80 ms that is 40, then 80 each time,
  // so least = 40 + 80 × (32 − FreeFailures − 1) ms. The shift stops at 16 so 1 << n stays within
  // int.
  for (int delayed = 1; delayed <= kConnections * kGuesses - guard.FreeFailures; ++delayed)
    least += std::min(guard.FirstDelay * (1 << std::min(delayed - 1, 16)), guard.MaxDelay);
  EXPECT_GE(elapsed, least);
  {
    std::lock_guard lock(logLock);
    ASSERT_FALSE(log.empty());
    // The first line names the address, the refused operation and the service.
    EXPECT_NE(log.front().find("Failed logins from 127.0.0.1: "), std::string::npos) << log.front();
    EXPECT_NE(log.front().find("LIST of the service VORMEX_FILESERVICE"), std::string::npos)
        << log.front();
    // No line holds any guessed token.
    for (const auto& line : log)
      EXPECT_EQ(line.find("guess-"), std::string::npos) << line;
  }
  // The right token still opens the templates.
  TemplateClient client(port);
  EXPECT_EQ(client.FailureOf("LIST", {Variant("")}).find("Access denied"), std::string::npos);
}

// Temporary upload files that a killed run left are removed when the server is prepared.
TEST_F(ServingTemplatesTest, LeftoverUploadsGoWhenTheServerIsPrepared) {
  WriteSettingsFile(ServingSettings(Copy.Path()));
  const fs::path files = ProgramFolder() / "Files";
  fs::create_directories(files / "guests");
  // Names starting ".upload-" sit in the root and in a subfolder. card.frx beside them is an
  // ordinary template and must survive.
  const fs::path leftovers[] = {files / ".upload-Qw3rTy", files / "guests" / ".upload-000aZz"};
  for (const auto& leftover : leftovers)
    std::ofstream(leftover) << "half a template";
  std::ofstream(files / "guests" / "card.frx") << "template";
  TdmKVServer& module = CreateModule();
  // Preparing the server alone, without SetActive, already removes them.
  module.InitServer();
  for (const auto& leftover : leftovers)
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
  EXPECT_EQ(ReadFile(files / "guests" / "card.frx"), "template");
}

}  // namespace
