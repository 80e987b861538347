/*
 * Checks TIniFile against real files in a fresh temporary folder for each test. The tests cover
 * reading strings, integers and booleans, and writing that edits the file in place while keeping
 * every other byte. They also cover refused writes and the modes of written files. The fixture
 * creates the folder in SetUp and deletes it in TearDown. Put and Get write and read Settings.ini
 * byte for byte, and FolderEntries shows whatever else is left in the folder. The table-driven
 * tests remove the file before each case, so a case with no content starts with no file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "FileBytes.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "IniFiles.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-ini-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside pattern's buffer, so pattern then holds the name
    // of the folder it created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
    FPath = (FFolder / "Settings.ini").string();
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights go back onto the folder first so that remove_all can enter and empty it. Errors
    // are ignored, so cleanup cannot fail a test.
    fs::permissions(FFolder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FFolder, ignored);
  }

  void Put(const std::string& content) const { testsupport::WriteFileBytes(FPath, content); }
  std::optional<std::string> Get() const { return testsupport::ReadFileBytes(FPath); }
  // Names of the files in the folder: a failed or finished write must leave no temporary file.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FFolder))
      names.push_back(entry.path().filename().string());
    return names;
  }
  mode_t Mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(FPath.c_str(), &info), 0);
    // Keeps the permission bits along with setuid, setgid and sticky, and drops the file-type bits
    // of st_mode.
    return info.st_mode & 07777;
  }

  fs::path FFolder;
  std::string FPath;
};

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file at all
  const char* section;
  const char* key;
  std::string expected;  // read with the default "dflt"
};

TEST_F(IniFileTest, ReadStringCases) {
  const std::string longValue(3000, 'v');
  const std::string almost(2046, 'a');
  // When a key or section appears twice, the first one wins. Long values are cut to 2047
  // characters, counted in characters rather than bytes. 2046 'a' plus the two-byte Ж is 2047
  // characters, 2048 bytes, and is read whole. 2046 'a' plus "aЖ" is 2048 characters and loses the
  // whole Ж.
  const ReadCase cases[] = {
      {"missing file", std::nullopt, "S", "K", "dflt"},
      {"missing section", "[Other]\nK=1\n", "S", "K", "dflt"},
      {"missing key", "[S]\nJ=1\n", "S", "K", "dflt"},
      {"plain", "[S]\nK=value\n", "S", "K", "value"},
      {"section and key in other letter case", "[transport]\nport=70000\n", "Transport", "PORT",
       "70000"},
      {"empty value is not the default", "[S]\nK=\n", "S", "K", ""},
      {"blanks around names and value", "  [ S ]  \n  K  =  spaced value \t\n", "S", "K",
       "spaced value"},
      {"value holding =", "[S]\nK=x=y\n", "S", "K", "x=y"},
      {"comment is no key", "[S]\n;K=1\n#K=2\n", "S", "K", "dflt"},
      {"first of duplicate keys", "[S]\nK=1\nK=2\n", "S", "K", "1"},
      {"first of duplicate sections", "[S]\nK=1\n[S]\nK=2\n", "S", "K", "1"},
      {"key of a later section", "[S]\n[T]\nK=1\n", "S", "K", "dflt"},
      {"key before any section", "K=1\n[S]\n", "S", "K", "dflt"},
      {"CR LF lines", "[S]\r\nK=v\r\n", "S", "K", "v"},
      {"byte order mark", "\xEF\xBB\xBF[S]\nK=v\n", "S", "K", "v"},
      {"UTF-8 text", "[S]\nName=Пётр Иванов\n", "S", "name", "Пётр Иванов"},
      {"3000 characters read as the first 2047", "[S]\nK=" + longValue + "\n", "S", "K",
       longValue.substr(0, 2047)},
      {"2047 characters with a two-byte letter last", "[S]\nK=" + almost + "Ж\n", "S", "K",
       almost + "Ж"},
      {"no cut inside a letter", "[S]\nK=" + almost + "aЖ\n", "S", "K", almost + "a"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(FPath, ignored);
    if (c.content)
      Put(*c.content);
    const TIniFile ini(FPath);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), c.expected);
  }
}

TEST_F(IniFileTest, ReadIntegerCases) {
  struct IntCase {
    const char* text;
    std::int32_t expected;  // read with the default 77
  };
  // Accepted forms are decimal with an optional sign and outer blanks, and hex with 0x, 0X or $.
  // Trailing junk, a bare prefix, a fraction, an empty text or a decimal above 2147483647 gives
  // the default 77. Hex is taken as 32 bits, so 0xFFFFFFFF reads as -1.
  const IntCase cases[] = {
      {"8192", 8192},     {"0x2000", 8192},
      {"0X1f", 31},       {"$10", 16},
      {"-17", -17},       {"+5", 5},
      {"  42", 42},       {"42  ", 42},
      {"", 77},           {"abc", 77},
      {"12abc", 77},      {"0x", 77},
      {"0xZZ", 77},       {"2147483647", 2147483647},
      {"2147483648", 77}, {"-2147483648", INT32_MIN},
      {"0xFFFFFFFF", -1}, {"1.5", 77},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    Put(std::string("[S]\nK=") + c.text + "\n");
    EXPECT_EQ(TIniFile(FPath).ReadInteger("S", "K", 77), c.expected);
  }
  std::error_code ignored;
  fs::remove(FPath, ignored);
  // With no file at all, the default comes back as well.
  EXPECT_EQ(TIniFile(FPath).ReadInteger("S", "K", 77), 77);
}

TEST_F(IniFileTest, ReadBoolTakesAnyNonZeroNumber) {
  Put("[S]\nOn=1\nOff=0\nMinus=-3\nText=yes\n");
  const TIniFile ini(FPath);
  EXPECT_TRUE(ini.ReadBool("S", "On", false));
  EXPECT_FALSE(ini.ReadBool("S", "Off", true));
  EXPECT_TRUE(ini.ReadBool("S", "Minus", false));
  // "yes" is not a number; read with the default true, the result is true.
  EXPECT_TRUE(ini.ReadBool("S", "Text", true));
  EXPECT_FALSE(ini.ReadBool("S", "Missing", false));
}

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file at all
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

TEST_F(IniFileTest, WriteStringCases) {
  // An edit changes only the target line. A missing key goes right after the last key of its
  // section, ahead of any blank or comment lines before the next section. A missing section is
  // appended at the end behind one blank line, which is added only if the file does not already
  // end with one. New lines copy the file's line ending, CR LF or LF, and a byte order mark stays
  // in front.
  const WriteCase cases[] = {
      {"missing file is created", std::nullopt, "S", "K", "V", "[S]\nK=V\n"},
      {"empty file", "", "S", "K", "V", "[S]\nK=V\n"},
      {"value replaced in place", "[S]\nA=1\nK=old\nB=2\n", "S", "K", "new",
       "[S]\nA=1\nK=new\nB=2\n"},
      {"other letter case written back to the same entry", "[transport]\nport=70000\n", "Transport",
       "Port", "4464", "[transport]\nport=4464\n"},
      {"blanks around = kept", "[S]\n  K = old\n", "S", "K", "new", "[S]\n  K = new\n"},
      {"empty value", "[S]\nK=old\n", "S", "K", "", "[S]\nK=\n"},
      {"value holding =", std::nullopt, "P", "password", "x=y", "[P]\npassword=x=y\n"},
      {"missing key after the last entry of its section", "[A]\nx=1\n\n[B]\ny=2\n", "A", "z", "3",
       "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
      {"missing key before a comment leading to the next section", "[A]\nx=1\n; about B\n[B]\n",
       "A", "y", "2", "[A]\nx=1\ny=2\n; about B\n[B]\n"},
      {"missing key in a section without keys", "[A]\n[B]\n", "A", "k", "1", "[A]\nk=1\n[B]\n"},
      {"missing section at the end of the file", "[A]\nx=1\n", "B", "y", "2",
       "[A]\nx=1\n\n[B]\ny=2\n"},
      {"missing section after a blank last line", "[A]\nx=1\n\n", "B", "y", "2",
       "[A]\nx=1\n\n[B]\ny=2\n"},
      {"last line without line break", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
      {"CR LF file gets CR LF lines", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
      {"unknown lines, comments and blank lines kept byte for byte",
       "; head comment\r\n\n[A]\n  junk without equals\t\n# hash comment\nx=1\n\n  \n"
       "[Other]\nq = 9 ; not a comment\n",
       "A", "x", "2",
       "; head comment\r\n\n[A]\n  junk without equals\t\n# hash comment\nx=2\n\n  \n"
       "[Other]\nq = 9 ; not a comment\n"},
      {"first of duplicate keys edited", "[S]\nK=1\nK=2\n", "S", "K", "3", "[S]\nK=3\nK=2\n"},
      {"UTF-8 value", std::nullopt, "S", "Name", "Пётр", "[S]\nName=Пётр\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(FPath, ignored);
    if (c.before)
      Put(*c.before);
    TIniFile ini(FPath);
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(Get(), c.after);
    // Only Settings.ini may remain: the write leaves no temporary or backup file beside it.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Settings.ini"});
  }
}

TEST_F(IniFileTest, WrittenValuesReadBack) {
  TIniFile ini(FPath);
  ini.WriteInteger("Server", "Port", -1);
  ini.WriteInteger("Server", "Big", 2147483647);
  ini.WriteBool("Server", "Flag", true);
  ini.WriteString("Server", "IP", "0.0.0.0");
  ini.UpdateFile();
  // WriteBool stores true as 1, and WriteInteger writes plain signed decimal.
  EXPECT_EQ(Get(), "[Server]\nPort=-1\nBig=2147483647\nFlag=1\nIP=0.0.0.0\n");
  // Reading back matches section and key names in any letter case.
  EXPECT_EQ(ini.ReadInteger("server", "port", 0), -1);
  EXPECT_TRUE(ini.ReadBool("SERVER", "flag", false));
  EXPECT_EQ(ini.ReadString("Server", "ip", ""), "0.0.0.0");
  EXPECT_EQ(ini.FileName(), FPath);
}

TEST_F(IniFileTest, ReadOnlyFileRaisesWithThePathAndStaysUnchanged) {
  const std::string before = "; keep\n[S]\nK=1\n";
  Put(before);
  // 0444 makes the file read-only for the owner too. The loop tries both replacing the existing K
  // and adding a new key.
  ASSERT_EQ(::chmod(FPath.c_str(), 0444), 0);
  TIniFile ini(FPath);
  for (const char* key : {"K", "New"}) {
    SCOPED_TRACE(key);
    try {
      ini.WriteString("S", key, "2");
      FAIL() << "write to a read-only file succeeded";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(e.Message(), "Unable to write to " + FPath);
    }
    // A refused write leaves the content, the mode and the folder exactly as they were.
    EXPECT_EQ(Get(), before);
    EXPECT_EQ(Mode(), 0444u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Settings.ini"});
  }
  EXPECT_THROW(ini.DeleteKey("S", "K"), EIniFileException);
  EXPECT_THROW(ini.EraseSection("S"), EIniFileException);
  EXPECT_EQ(Get(), before);
  // Reading still works on the read-only file.
  EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
}

TEST_F(IniFileTest, MissingFolderRaisesWithThePath) {
  // The parent folder of this path does not exist.
  const std::string path = (FFolder / "no-such-folder" / "Settings.ini").string();
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt");
  try {
    ini.WriteInteger("S", "K", 1);
    FAIL() << "write into a missing folder succeeded";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Message(), "Unable to write to " + path);
  }
  // The failed write creates no folder along the way.
  EXPECT_FALSE(fs::exists(FFolder / "no-such-folder"));
}

// Something under the file's name that cannot be read as a file reads as no file at all: every
// key takes its default, and writing there is refused with the path.
TEST_F(IniFileTest, UnreadableFileReadsAsDefaultsAndRefusesTheWrite) {
  struct UnreadableCase {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const UnreadableCase cases[] = {
      {"folder", [](const std::string& path) { fs::create_directory(path); }},
      {"no read rights",
       [](const std::string& path) {
         // Mode 0200 makes the file write-only for the owner, so it exists but cannot be read.
         testsupport::WriteFileBytes(path, "[S]\nK=1\n");
         ::chmod(path.c_str(), 0200);
       }},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "no read rights" && ::geteuid() == 0)
      continue;  // root reads whatever the mode bits say
    std::error_code ignored;
    // remove_all is needed because the folder case leaves a directory at the path.
    fs::remove_all(FPath, ignored);
    c.make(FPath);
    TIniFile ini(FPath);
    EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("S", "K", 7), 7);
    EXPECT_FALSE(ini.SectionExists("S"));
    try {
      ini.WriteString("S", "K", "2");
      FAIL() << "the write succeeded";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(e.Message(), "Unable to write to " + FPath);
    }
  }
}

TEST_F(IniFileTest, NamesAndValuesThatCannotStandInOneLineAreRefused) {
  const std::string before = "[S]\nK=1\n";
  Put(before);
  TIniFile ini(FPath);
  struct BadWrite {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each case would break the one-line format: a CR or LF in any part, an = in the key or an empty
  // key, a key starting with ; or [, a ] in the section name, or an empty section. The message
  // only has to start with the path text, so it may carry more detail after it.
  const BadWrite cases[] = {
      {"S", "K", "two\nlines"}, {"S", "K", "cr\rhere"}, {"S", "a=b", "1"},
      {"S", "", "1"},           {"S", ";K", "1"},       {"S", "[K", "1"},
      {"S]x", "K", "1"},        {"", "K", "1"},         {"S\n", "K", "1"},
  };
  for (const BadWrite& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + c.value);
    try {
      ini.WriteString(c.section, c.key, c.value);
      FAIL() << "write accepted";
    } catch (const EIniFileException& e) {
      EXPECT_TRUE(e.Message().starts_with("Unable to write to " + FPath)) << e.Message();
    }
    // The refusal comes before anything is written.
    EXPECT_EQ(Get(), before);
  }
}

TEST_F(IniFileTest, ExistingFileKeepsItsModeNewFileFollowsTheRequest) {
  Put("[S]\nK=1\n");
  // The existing file is set to 0640 so the test can show that SetOwnerOnly does not tighten an
  // existing file's mode.
  ASSERT_EQ(::chmod(FPath.c_str(), 0640), 0);
  TIniFile existing(FPath);
  existing.SetOwnerOnly(true);
  existing.WriteString("S", "K", "2");
  EXPECT_EQ(Mode(), 0640u);

  fs::remove(FPath);
  TIniFile secret(FPath);
  secret.SetOwnerOnly(true);
  secret.WriteString("Connection", "password", "x");
  // A file newly created with SetOwnerOnly gets 0600.
  EXPECT_EQ(Mode(), 0600u);

  fs::remove(FPath);
  // A fixed umask of 022 makes the expected 0644 independent of the mask the tests run under. The
  // old mask is restored right after the write.
  const mode_t mask = ::umask(022);
  TIniFile plain(FPath);
  plain.WriteString("S", "K", "1");
  ::umask(mask);
  EXPECT_EQ(Mode(), 0644u);
}

TEST_F(IniFileTest, WritesThroughASymbolicLink) {
  const fs::path real = FFolder / "real.ini";
  {
    std::ofstream out(real);
    out << "[S]\nK=1\n";
  }
  fs::create_symlink(real, FPath);
  // The write reaches real.ini through the link, and the link stays a link instead of turning into
  // a plain file.
  TIniFile(FPath).WriteString("S", "K", "2");
  EXPECT_TRUE(fs::is_symlink(FPath));
  EXPECT_EQ(Get(), "[S]\nK=2\n");
}

TEST_F(IniFileTest, SectionListings) {
  Put("[Conn]\nuser_name=ADMIN\n; comment\npassword=a=b\nUSER_NAME=second\n\n[Empty]\n"
      "[Other]\nx=1\n");
  const TIniFile ini(FPath);
  // The list starts with a stale line to show that each read clears it first.
  TStringList list(std::vector<std::string>{"stale"});
  ini.ReadSectionValues("conn", list);
  // The duplicate USER_NAME line is listed with the first entry's value ADMIN, since values are
  // looked up by name. The comment line is skipped.
  EXPECT_EQ(list.Lines(),
            (std::vector<std::string>{"user_name=ADMIN", "password=a=b", "USER_NAME=ADMIN"}));
  ini.ReadSection("CONN", list);
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"user_name", "password", "USER_NAME"}));
  ini.ReadSectionValues("Empty", list);
  EXPECT_EQ(list.Count(), 0);
  ini.ReadSectionValues("Missing", list);
  EXPECT_EQ(list.Count(), 0);
  ini.ReadSections(list);
  // Section names come back as written in the file and in file order.
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Conn", "Empty", "Other"}));
  EXPECT_TRUE(ini.SectionExists("EMPTY"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
  EXPECT_TRUE(ini.ValueExists("other", "X"));
  // ValueExists looks only inside the named section.
  EXPECT_FALSE(ini.ValueExists("Empty", "x"));
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
  Put("[A]\nx=1\ny=2\n[B]\nz=3\n; c\n[C]\nw=4\n");
  TIniFile ini(FPath);
  ini.DeleteKey("a", "X");
  EXPECT_EQ(Get(), "[A]\ny=2\n[B]\nz=3\n; c\n[C]\nw=4\n");
  // EraseSection removes the header, its keys and the comment line "; c", up to the next section.
  ini.EraseSection("b");
  EXPECT_EQ(Get(), "[A]\ny=2\n[C]\nw=4\n");
  // A missing key or section changes nothing and raises no error.
  ini.DeleteKey("A", "missing");
  ini.EraseSection("missing");
  EXPECT_EQ(Get(), "[A]\ny=2\n[C]\nw=4\n");
}

}  // namespace
