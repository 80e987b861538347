/*
 * Checks the free functions that move a database component's connection settings to and from a
 * settings file. ReadConnectionSettings applies the [Connection] name, dialect and time-out and
 * the [ConnectionParams] lines, and WriteConnectionSettings writes them back through the same
 * TIniFile. Each test works in a fresh temporary folder. The cases compare the component's values
 * after the read and the file's exact bytes after the write, including where missing sections and
 * keys are added.
 */
#include <gtest/gtest.h>

#include "FileBytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "IniFiles.h"
#include "pFIBDatabase.h"
#include "uTools.h"

namespace {

namespace fs = std::filesystem;

// The parameter list each component starts from, as the server data module sets it.
const std::vector<std::string> BuiltInParams = {"user_name=SYSDBA", "password=plumtower",
                                                "sql_role_name=NONE", "lc_ctype=WIN1251"};

const std::string BuiltInParamsSection =
    "[ConnectionParams]\nuser_name=SYSDBA\npassword=plumtower\nsql_role_name=NONE\n"
    "lc_ctype=WIN1251\n";

// A database component with the server data module's connection settings, and a settings file
// in a fresh folder.
class ConnectionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-conn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
    FPath = (FFolder / "Tarnwell.ini").string();
    // Dialect 1, time-out 0 and the built-in parameters are the starting values that a failed read
    // must leave in place.
    FDatabase.SetSQLDialect(1);
    FDatabase.SetTimeout(0);
    FDatabase.DBParams().Assign(TStringList(BuiltInParams));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }

  void Put(const std::string& content) const { testsupport::WriteFileBytes(FPath, content); }
  std::optional<std::string> Get() const { return testsupport::ReadFileBytes(FPath); }

  fs::path FFolder;
  std::string FPath;
  TpFIBDatabase FDatabase{nullptr};
};

// before is the file ahead of the read, and dbName, dialect, timeout and params are the
// component's values expected after it.
struct ConnectionCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no settings file
  std::string dbName;
  int dialect;
  int timeout;
  std::vector<std::string> params;
  std::string after;  // the file after WriteConnectionSettings
};

TEST_F(ConnectionSettingsTest, ReadThenWriteBack) {
  // Whatever the file lacks is appended. A missing section goes at the end of the file after a
  // blank line, as [Connection] does after an existing [ConnectionParams]. A missing key goes at
  // the end of its section, as DBName and SQLDialect do after a lone TIMEOUT. An unparsable
  // time-out reads as 0 and is written as 0 under the file's own key spelling.
  const ConnectionCase cases[] = {
      {"no settings file", std::nullopt, "", 1, 0, BuiltInParams,
       "[Connection]\nDBName=\nSQLDialect=1\nTimeout=0\n\n" + BuiltInParamsSection},
      {"all keys", "[Connection]\nDBName=db:/data/venue.fdb\nSQLDialect=3\nTimeOut=250\n",
       "db:/data/venue.fdb", 3, 250, BuiltInParams,
       "[Connection]\nDBName=db:/data/venue.fdb\nSQLDialect=3\nTimeOut=250\n\n" +
           BuiltInParamsSection},
      {"only user_name=ADMIN",
       "[ConnectionParams]\nuser_name=ADMIN\n",
       "",
       1,
       0,
       {"user_name=ADMIN"},
       "[ConnectionParams]\nuser_name=ADMIN\n\n[Connection]\nDBName=\nSQLDialect=1\n"
       "Timeout=0\n"},
      {"empty ConnectionParams heading", "[ConnectionParams]\n", "", 1, 0, BuiltInParams,
       BuiltInParamsSection + "\n[Connection]\nDBName=\nSQLDialect=1\nTimeout=0\n"},
      {"TIMEOUT in capitals", "[Connection]\nTIMEOUT=5000\n", "", 1, 5000, BuiltInParams,
       "[Connection]\nTIMEOUT=5000\nDBName=\nSQLDialect=1\n\n" + BuiltInParamsSection},
      {"timeout in small letters", "[connection]\ntimeout=5000\n", "", 1, 5000, BuiltInParams,
       "[connection]\ntimeout=5000\nDBName=\nSQLDialect=1\n\n" + BuiltInParamsSection},
      {"time-out abc", "[Connection]\nTimeOut=abc\n", "", 1, 0, BuiltInParams,
       "[Connection]\nTimeOut=0\nDBName=\nSQLDialect=1\n\n" + BuiltInParamsSection},
      {"parameter value holding =",
       "[ConnectionParams]\nuser_name=SYSDBA\npassword=x=y\n",
       "",
       1,
       0,
       {"user_name=SYSDBA", "password=x=y"},
       "[ConnectionParams]\nuser_name=SYSDBA\npassword=x=y\n\n[Connection]\nDBName=\n"
       "SQLDialect=1\nTimeout=0\n"},
      {"unknown parameter keys stay",
       "; venue\n[ConnectionParams]\nuser_name=U\nPASSWORD=P\n\n[Other]\nx=1\n",
       "",
       1,
       0,
       {"user_name=U", "PASSWORD=P"},
       "; venue\n[ConnectionParams]\nuser_name=U\nPASSWORD=P\n\n[Other]\nx=1\n\n"
       "[Connection]\nDBName=\nSQLDialect=1\nTimeout=0\n"},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(FPath, ignored);
    if (c.before)
      Put(*c.before);
    TpFIBDatabase database(nullptr);
    database.SetSQLDialect(1);
    database.DBParams().Assign(TStringList(BuiltInParams));
    // One TIniFile serves both the read and the write, so the write starts from the file's
    // contents as they were read.
    TIniFile ini(FPath);
    ReadConnectionSettings(&database, &ini);
    EXPECT_EQ(database.DBName(), c.dbName);
    EXPECT_EQ(database.SQLDialect(), c.dialect);
    EXPECT_EQ(database.Timeout(), c.timeout);
    EXPECT_EQ(database.DBParams().Lines(), c.params);
    WriteConnectionSettings(&database, &ini);
    EXPECT_EQ(Get(), c.after);
  }
}

TEST_F(ConnectionSettingsTest, DialectZeroStopsTheRead) {
  Put("[Connection]\nDBName=/data/venue.fdb\nSQLDialect=0\nTimeOut=5000\n"
      "[ConnectionParams]\nuser_name=ADMIN\n");
  TIniFile ini(FPath);
  try {
    ReadConnectionSettings(&FDatabase, &ini);
    FAIL() << "dialect 0 accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "SQL Dialect invalid");
  }
  EXPECT_EQ(FDatabase.DBName(), "/data/venue.fdb");  // set before the failure
  // Dialect, time-out and parameters keep SetUp's values, because the read stops at the dialect
  // before the time-out and the [ConnectionParams] lines are applied.
  EXPECT_EQ(FDatabase.SQLDialect(), 1);
  EXPECT_EQ(FDatabase.Timeout(), 0);
  EXPECT_EQ(FDatabase.DBParams().Lines(), BuiltInParams);
}

TEST_F(ConnectionSettingsTest, RefusedWriteKeepsTheKeysWrittenBefore) {
  // A parameter name that cannot stand in the file stops the write at that key.
  FDatabase.SetDBName("/data/venue.fdb");
  // The empty name in the second entry is the one the writer refuses.
  FDatabase.DBParams().Assign(TStringList({"user_name=SYSDBA", "=nameless", "lc_ctype=UTF8"}));
  TIniFile ini(FPath);
  EXPECT_THROW(WriteConnectionSettings(&FDatabase, &ini), EIniFileException);
  // Each key reaches the file as it is written. The [Connection] keys and the parameter before the
  // refused one therefore remain, and lc_ctype after it is never written.
  EXPECT_EQ(Get(),
            "[Connection]\nDBName=/data/venue.fdb\nSQLDialect=1\nTimeout=0\n\n"
            "[ConnectionParams]\nuser_name=SYSDBA\n");
}

}  // namespace
