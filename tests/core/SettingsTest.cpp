/*
 * Checks how the server data module reads its settings file and writes it back. Each test gets a
 * private temporary folder and points the program path there, so the module's settings file is
 * FPath inside that folder. ReadSettings applies the file's values to the module's database,
 * transports, server and file service, and WriteSettings then rewrites the file. The table-driven
 * test checks the module's values between the two calls and the file's exact bytes after the
 * write. Further tests cover the new file's permissions, a read-only file, a folder in place of
 * the file, and InitServer stopping on an invalid dialect or block size.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "FileBytes.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "IniFiles.h"
#include "System.h"
#include "kbmMWFileService.h"
#include "kbmMWLoadBalancer.h"
#include "kbmMWServer.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

namespace {

namespace fs = std::filesystem;

// The settings file that a preparation writes when there is none, for a program in folder.
std::string DefaultFile(const std::string& folder) {
  // The cases compare byte for byte against text derived from this one, so key order, blank lines
  // between sections and the final newline must match the writer's output exactly. The folder
  // appears only in FileServiceRootPath.
  return "[Transport]\nClientPortMax=0\nClientPortMin=0\nIP=0.0.0.0\nPort=3005\n\n"
         "[LoadBalancingTransport]\nClientPortMax=0\nClientPortMin=0\nIP=0.0.0.0\nPort=3000\n\n"
         "[LoadBalancing]\nMaxServiceInstances=0\nServerProbeInterval=30\n\n"
         "[Server]\nGarbageInterval=60\nShutdownWait=60\nUniqueIdentifier=\n"
         "CollectServiceInterval=600\n\n"
         "[ConnectionPool]\nConnectionInactivityTimeout=0\nMinConnections=0\nMaxConnections=10\n"
         "GarbageInterval=60\n\n"
         "[Connection]\nDBName=C:\\base\\test.fdb\nSQLDialect=1\nTimeout=0\n\n"
         "[ConnectionParams]\nuser_name=SYSDBA\npassword=plumtower\nsql_role_name=NONE\n"
         "lc_ctype=WIN1251\n\n"
         "[FileService]\nFileServiceRootPath=" +
         folder +
         "/Files/\nFileServiceBlockSize=8192\n\n"
         "[Authentication]\nUserName=_resources_\nPassword=946\nFileServiceToken=629\n";
}

// The text with its first occurrence of from replaced; from must be there.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence changes. Cases that must reach a later duplicate include the text
  // that follows it: for example "GarbageInterval=60\n\n[Connection]" reaches the [ConnectionPool]
  // key rather than the [Server] one, and an anchor ending in Port=3000 reaches the
  // [LoadBalancingTransport] client ports.
  const auto at = text.find(from);
  // A missing anchor fails the test and the text comes back unchanged, so a stale anchor shows up
  // as a failure rather than as a case that was silently left unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// A program folder of its own per test: the server core keeps its settings file there.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, so afterwards pattern holds the path of the
    // folder it created.
    std::string pattern = (fs::temp_directory_path() / "tw-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
    FPath = FFolder + "/Tarnwell.ini";
    // No program file is created; the module resolves its settings file beside this path, which is
    // FPath.
    SetProgramPathOverride(FFolder + "/TarnwellServer");
  }
  void TearDown() override {
    SetProgramPathOverride("");
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }

  void Put(const std::string& content) const { testsupport::WriteFileBytes(FPath, content); }
  std::optional<std::string> Get() const { return testsupport::ReadFileBytes(FPath); }
  mode_t Mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(FPath.c_str(), &info), 0);
    // The file-type bits are masked off, leaving the permission and special bits, so the result
    // compares directly with 0600 or 0644.
    return info.st_mode & 07777;
  }

  std::string FFolder;
  std::string FPath;
};

using ModuleCheck = std::function<void(TdmKVServer&)>;

// before is the file's content ahead of ReadSettings, and after is the exact bytes expected once
// WriteSettings has run. check, when set, inspects the module between the two calls.
struct SettingsCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no settings file
  std::string after;
  ModuleCheck check;
};

TEST_F(SettingsTest, ReadAndWrittenBack) {
  const std::string d = DefaultFile(FFolder);
  // Read the before and after columns together. An out-of-range port is cut to 16 bits (70000
  // becomes 70000 − 65536 = 4464, and -1 becomes 65535). An unparsable number such as abc or
  // 0x2000 falls back to its default. A missing key is added at the end of its section. Key names
  // match in any letter case and keep the file's spelling. Unknown sections, keys, comments and
  // CRLF lines come back untouched, while edited connection pool values are rewritten to the
  // defaults.
  const SettingsCase cases[] = {
      {"no file at all", std::nullopt, d,
       [&](TdmKVServer& m) {
         // With no file, every value comes from the built-in defaults, and the write then produces
         // exactly DefaultFile.
         EXPECT_EQ(m.pFIBDatabase->DBName(), "C:\\base\\test.fdb");
         EXPECT_EQ(m.pFIBDatabase->SQLDialect(), 1);
         EXPECT_EQ(m.pFIBDatabase->DBParams().Count(), 4);
         EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 3005);
         EXPECT_EQ(m.LoadBalancingTransport->Bindings[0].Port, 3000);
         // The root path is built from the program's folder, so it follows the temporary folder.
         EXPECT_EQ(m.FileServiceRootPath, FFolder + "/Files/");
         EXPECT_EQ(m.FileServiceBlockSize, 8192);
       }},
      {"port 70000", Edit(d, "Port=3005", "Port=70000"), Edit(d, "Port=3005", "Port=4464"),
       [](TdmKVServer& m) { EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 4464); }},
      {"port -1", Edit(d, "Port=3005", "Port=-1"), Edit(d, "Port=3005", "Port=65535"),
       [](TdmKVServer& m) { EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 65535); }},
      {"port abc", Edit(d, "Port=3005", "Port=abc"), d,
       [](TdmKVServer& m) { EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 3005); }},
      {"client ports in 16 bits",
       Edit(d, "ClientPortMax=0\nClientPortMin=0\nIP=0.0.0.0\nPort=3000",
            "ClientPortMax=65537\nClientPortMin=-2\nIP=0.0.0.0\nPort=3000"),
       Edit(d, "ClientPortMax=0\nClientPortMin=0\nIP=0.0.0.0\nPort=3000",
            "ClientPortMax=1\nClientPortMin=65534\nIP=0.0.0.0\nPort=3000"),
       [](TdmKVServer& m) {
         // ClientPortMax 65537 becomes 65537 − 65536 = 1 and ClientPortMin -2 becomes 65534. After
         // the read the minimum therefore exceeds the maximum, and both values are written back
         // that way.
         EXPECT_EQ(m.LoadBalancingTransport->Bindings[0].ClientPortMax, 1);
         EXPECT_EQ(m.LoadBalancingTransport->Bindings[0].ClientPortMin, 65534);
       }},
      {"block size 0x2000", Edit(d, "FileServiceBlockSize=8192", "FileServiceBlockSize=0x2000"), d,
       [](TdmKVServer& m) { EXPECT_EQ(m.FileServiceBlockSize, 8192); }},
      {"names in other letter cases",
       Edit(Edit(d, "[Transport]", "[transport]"), "Port=3005", "port=1234"),
       Edit(Edit(d, "[Transport]", "[transport]"), "Port=3005", "port=1234"),
       [](TdmKVServer& m) { EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 1234); }},
      {"database name under DBNAME only",
       Edit(d, "DBName=C:\\base\\test.fdb", "DBNAME=/data/venue.fdb"),
       Edit(d, "DBName=C:\\base\\test.fdb", "DBNAME=/data/venue.fdb"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->DBName(), "/data/venue.fdb"); }},
      {"no database name key", Edit(d, "DBName=C:\\base\\test.fdb\n", ""),
       Edit(Edit(d, "DBName=C:\\base\\test.fdb\n", ""), "\nTimeout=0\n",
            "\nTimeout=0\nDBName=C:\\base\\test.fdb\n"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->DBName(), "C:\\base\\test.fdb"); }},
      {"connection pool edits overwritten",
       Edit(Edit(Edit(d, "ConnectionInactivityTimeout=0", "ConnectionInactivityTimeout=5"),
                 "MaxConnections=10", "MaxConnections=99"),
            "GarbageInterval=60\n\n[Connection]", "GarbageInterval=1\n\n[Connection]"),
       d, nullptr},
      {"collect interval and service instances round-trip",
       Edit(Edit(d, "CollectServiceInterval=600", "CollectServiceInterval=-12345"),
            "MaxServiceInstances=0", "MaxServiceInstances=2147483647"),
       Edit(Edit(d, "CollectServiceInterval=600", "CollectServiceInterval=-12345"),
            "MaxServiceInstances=0", "MaxServiceInstances=2147483647"),
       nullptr},
      {"unknown sections, keys, comments and lines untouched",
       "; written by hand\r\n" +
           Edit(Edit(d, "CollectServiceInterval=600\n", "CollectServiceInterval=600\nExtra = 1\n"),
                "FileServiceBlockSize=8192\n",
                "FileServiceBlockSize=8192\n# note\nOther=2\nnot a key line\n") +
           "\n[Unknown]\nfoo = bar\n",
       "; written by hand\r\n" +
           Edit(Edit(d, "CollectServiceInterval=600\n", "CollectServiceInterval=600\nExtra = 1\n"),
                "FileServiceBlockSize=8192\n",
                "FileServiceBlockSize=8192\n# note\nOther=2\nnot a key line\n") +
           "\n[Unknown]\nfoo = bar\n",
       nullptr},
      {"missing UniqueIdentifier written back empty", Edit(d, "UniqueIdentifier=\n", ""),
       Edit(Edit(d, "UniqueIdentifier=\n", ""), "CollectServiceInterval=600\n",
            "CollectServiceInterval=600\nUniqueIdentifier=\n"),
       [](TdmKVServer& m) { EXPECT_EQ(m.kbmMWServer->UniqueIdentifier(), ""); }},
      {"empty string values are taken",
       Edit(Edit(Edit(d, "IP=0.0.0.0", "IP="), "DBName=C:\\base\\test.fdb", "DBName="),
            "FileServiceRootPath=" + FFolder + "/Files/", "FileServiceRootPath="),
       Edit(Edit(Edit(d, "IP=0.0.0.0", "IP="), "DBName=C:\\base\\test.fdb", "DBName="),
            "FileServiceRootPath=" + FFolder + "/Files/", "FileServiceRootPath="),
       [](TdmKVServer& m) {
         // An empty value is taken as given, whereas a missing or unparsable value is replaced by
         // its default.
         EXPECT_EQ(m.kbmMWTCPIPIndyServerTransport->Bindings[0].IP, "");
         EXPECT_EQ(m.pFIBDatabase->DBName(), "");
         EXPECT_EQ(m.FileServiceRootPath, "");
       }},
      {"server values",
       Edit(Edit(d, "ShutdownWait=60", "ShutdownWait=5"),
            "UniqueIdentifier=", "UniqueIdentifier=venue-1"),
       Edit(Edit(d, "ShutdownWait=60", "ShutdownWait=5"),
            "UniqueIdentifier=", "UniqueIdentifier=venue-1"),
       [](TdmKVServer& m) {
         EXPECT_EQ(m.kbmMWServer->ShutdownWait, 5);
         EXPECT_EQ(m.kbmMWServer->UniqueIdentifier(), "venue-1");
       }},
      {"block size 32 written back",
       Edit(d, "FileServiceBlockSize=8192", "FileServiceBlockSize=32"),
       Edit(d, "FileServiceBlockSize=8192", "FileServiceBlockSize=32"),
       [](TdmKVServer& m) { EXPECT_EQ(m.FileServiceBlockSize, 32); }},
      {"only user_name=ADMIN",
       Edit(d, "user_name=SYSDBA\npassword=plumtower\nsql_role_name=NONE\nlc_ctype=WIN1251\n",
            "user_name=ADMIN\n"),
       Edit(d, "user_name=SYSDBA\npassword=plumtower\nsql_role_name=NONE\nlc_ctype=WIN1251\n",
            "user_name=ADMIN\n"),
       [](TdmKVServer& m) {
         // Any parameter line in the section replaces the whole built-in list, while an empty
         // section keeps all four defaults and writes them back. Only the first = splits name from
         // value, so password=x=y stays whole.
         EXPECT_EQ(m.pFIBDatabase->DBParams().Lines(), std::vector<std::string>{"user_name=ADMIN"});
       }},
      {"empty ConnectionParams heading",
       Edit(d, "user_name=SYSDBA\npassword=plumtower\nsql_role_name=NONE\nlc_ctype=WIN1251\n", ""),
       d, [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->DBParams().Count(), 4); }},
      {"time-out in capitals", Edit(d, "\nTimeout=0", "\nTIMEOUT=5000"),
       Edit(d, "\nTimeout=0", "\nTIMEOUT=5000"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->Timeout(), 5000); }},
      {"time-out abc", Edit(d, "\nTimeout=0", "\ntimeout=abc"),
       Edit(d, "\nTimeout=0", "\ntimeout=0"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->Timeout(), 0); }},
      {"dialect 3", Edit(d, "SQLDialect=1", "SQLDialect=3"),
       Edit(d, "SQLDialect=1", "SQLDialect=3"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->SQLDialect(), 3); }},
      {"parameter value holding =", Edit(d, "password=plumtower", "password=x=y"),
       Edit(d, "password=plumtower", "password=x=y"),
       [](TdmKVServer& m) { EXPECT_EQ(m.pFIBDatabase->DBParams()[1], "password=x=y"); }},
      {"kiosk account and file service token",
       Edit(Edit(d, "UserName=_resources_", "username=kiosk"), "FileServiceToken=629",
            "FileServiceToken=777"),
       Edit(Edit(d, "UserName=_resources_", "username=kiosk"), "FileServiceToken=629",
            "FileServiceToken=777"),
       nullptr},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(FPath, ignored);
    if (c.before)
      Put(*c.before);
    // A fresh module per case, so values applied by an earlier case cannot reach this case's
    // check.
    TdmKVServer module(nullptr, "STANDARD");
    // The check runs after the read and before the write, so it sees what was read, not what was
    // written.
    module.ReadSettings();
    if (c.check)
      c.check(module);
    module.WriteSettings();
    // The byte-exact comparison puts key order, blank lines, line endings and key spelling under
    // test. For example, the unparsable timeout=abc comes back as timeout=0.
    EXPECT_EQ(Get(), c.after);
  }
}

TEST_F(SettingsTest, CreatedFileIsForItsOwnerOnlyExistingFileKeepsItsMode) {
  {
    TdmKVServer module(nullptr, "STANDARD");
    module.ReadSettings();
    // This first write creates the file, and a file created this way gets mode 0600.
    module.WriteSettings();
  }
  EXPECT_EQ(Mode(), 0600u);
  // Widening the mode by hand shows that rewriting an existing file keeps its permissions rather
  // than resetting them to 0600.
  ASSERT_EQ(::chmod(FPath.c_str(), 0644), 0);
  TdmKVServer module(nullptr, "STANDARD");
  module.ReadSettings();
  module.WriteSettings();
  EXPECT_EQ(Mode(), 0644u);
}

TEST_F(SettingsTest, ReadOnlyFileAppliesSettingsThenRaisesAndStaysUnchanged) {
  const std::string before = Edit(DefaultFile(FFolder), "Port=3005", "Port=4001");
  Put(before);
  ASSERT_EQ(::chmod(FPath.c_str(), 0444), 0);
  TdmKVServer module(nullptr, "STANDARD");
  module.ReadSettings();
  // The read succeeds on a read-only file, and its values are applied before the write is
  // attempted.
  EXPECT_EQ(module.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 4001);
  try {
    module.WriteSettings();
    FAIL() << "a read-only settings file was written";
  } catch (const EIniFileException& e) {
    // The failure is an EIniFileException naming the path. Afterwards the file keeps its bytes and
    // the module keeps the port it read.
    EXPECT_EQ(e.Message(), "Unable to write to " + FPath);
  }
  EXPECT_EQ(Get(), before);
  EXPECT_EQ(module.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 4001);
}

TEST_F(SettingsTest, FolderInPlaceOfTheFileGivesTheDefaultsThenRaisesOnTheWriteBack) {
  // A directory at the settings path reads like a missing file, which yields defaults such as port
  // 3005.
  ASSERT_TRUE(fs::create_directory(FPath));
  TdmKVServer module(nullptr, "STANDARD");
  module.ReadSettings();
  EXPECT_EQ(module.kbmMWTCPIPIndyServerTransport->Bindings[0].Port, 3005);
  try {
    module.WriteSettings();
    FAIL() << "the write back succeeded";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Message(), "Unable to write to " + FPath);
  }
  EXPECT_TRUE(fs::is_directory(FPath));
}

TEST_F(SettingsTest, DialectZeroStopsThePreparationBeforeAnyWrite) {
  const std::string before = "[Connection]\nDBName=/data/venue.fdb\nSQLDialect=0\nTimeOut=77\n";
  Put(before);
  TdmKVServer module(nullptr, "STANDARD");
  try {
    module.InitServer();
    FAIL() << "dialect 0 accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "SQL Dialect invalid");
  }
  // DBName is applied before the dialect check fails, while the time-out stays 0 instead of 77, so
  // the read stops at the dialect.
  EXPECT_EQ(module.pFIBDatabase->DBName(), "/data/venue.fdb");
  EXPECT_EQ(module.pFIBDatabase->Timeout(), 0);
  // The file is unchanged, so no write-back happened, and sd stays null.
  EXPECT_EQ(Get(), before);
  EXPECT_EQ(module.sd, nullptr);
}

TEST_F(SettingsTest, BlockSize32IsWrittenBackAndStopsThePreparation) {
  const std::string before =
      Edit(DefaultFile(FFolder), "FileServiceBlockSize=8192", "FileServiceBlockSize=32");
  Put(before);
  TdmKVServer module(nullptr, "STANDARD");
  try {
    module.InitServer();
    FAIL() << "block size 32 accepted";
  } catch (const Exception& e) {
    // A block size of 32 is below the minimum of 64 named in the message.
    EXPECT_EQ(e.Message(), "Invalid blocksize (min. 64 bytes)");
  }
  // The file matches before, which is also what writing back this content produces, as the block
  // size 32 case above shows.
  EXPECT_EQ(Get(), before);
  // The database stays unconnected, so the block size is checked before any connection is opened.
  EXPECT_FALSE(module.pFIBDatabase->Connected());
}

}  // namespace
