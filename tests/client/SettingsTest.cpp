// Start-up of the kiosk window: its size, its settings file and the transport it configures.
#include <sys/stat.h>

#include "IniFiles.h"
#include "KioskFixture.h"

namespace kiosk_test {
namespace {

using SettingsTest = TKioskTest<TKioskForm>;

// With no settings file, the form starts on the built-in values and writes them out. The expected
// text fixes the section order HOST, CARDREADER, AUTH, with one blank line between sections. The
// start also reports no error.
TEST_F(SettingsTest, WithoutAFileTheDefaultsAreUsedAndWritten) {
  auto& form = CreateForm();
  EXPECT_EQ(form.Transport->Host, "127.0.0.1");
  EXPECT_EQ(form.Transport->Port, 3011);
  EXPECT_EQ(form.Timer1->Interval(), 100u);
  EXPECT_EQ(form.kbmClient->Username, "_resources_");
  EXPECT_EQ(form.kbmClient->Password, "946");
  EXPECT_EQ(ReadFile(IniPath()),
            "[HOST]\nIP=127.0.0.1\nPORT=3011\n\n[CARDREADER]\nSCANINTERVAL=100\n\n"
            "[AUTH]\nUSERNAME=_resources_\nPASSWORD=946\n");
  // The stat buffer starts zeroed. Masking st_mode with 0777 keeps only the permission bits, so
  // the check asks for owner read and write and nothing for group or others.
  struct stat info {};
  ASSERT_EQ(stat(IniPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the password";
  EXPECT_TRUE(FErrors.Messages.empty());
}

// Each case pairs a file present before the start with the values in force afterwards and the text
// written back. The written fields are strings because they are read back with ReadString, whose
// default "?" shows a missing key.
struct TSettingsCase {
  const char* name;
  const char* file;  // the settings file before the start
  const char* host;  // in force afterwards
  int port;
  unsigned scanInterval;
  const char* writtenHost;  // as written back
  const char* writtenPort;
  const char* writtenInterval;
};

// Test names show the case by its name.
void PrintTo(const TSettingsCase& c, std::ostream* out) {
  *out << c.name;
}

class SettingsValuesTest : public TKioskTest<TKioskForm>,
                           public testing::WithParamInterface<TSettingsCase> {};

// Writes the case's file, builds the form, checks the transport and timer, then rereads the file.
// This shows that what was written back is the value in force rather than the original text.
TEST_P(SettingsValuesTest, ValueInForceIsWrittenBack) {
  const TSettingsCase& c = GetParam();
  WriteFile(IniPath(), c.file);
  auto& form = CreateForm();
  EXPECT_EQ(form.Transport->Host, c.host);
  EXPECT_EQ(form.Transport->Port, c.port);
  EXPECT_EQ(form.Timer1->Interval(), c.scanInterval);
  const TIniFile ini(IniPath().string());
  EXPECT_EQ(ini.ReadString("HOST", "IP", "?"), c.writtenHost);
  EXPECT_EQ(ini.ReadString("HOST", "PORT", "?"), c.writtenPort);
  EXPECT_EQ(ini.ReadString("CARDREADER", "SCANINTERVAL", "?"), c.writtenInterval);
}

// Invalid values fall back to the defaults and replace the file's text. PortHex's 0x0BC3 is
// 3*256+195 = 3011 and PortHexOther's 0x0BB8 is 3000, so hex is accepted; the lowercase section
// and key are found too. Ports 0, -1 and 65536 fall back to 3011 while 65535 is kept, so the
// accepted range is 1 to 65535. An empty IP stays empty. Scan intervals of 0, negative or empty
// fall back to 100.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsValuesTest,
    testing::Values(TSettingsCase{"PortText", "[HOST]\nPORT=abc\n", "127.0.0.1", 3011, 100,
                                  "127.0.0.1", "3011", "100"},
                    TSettingsCase{"PortHex", "[HOST]\nPORT=0x0BC3\n", "127.0.0.1", 3011, 100,
                                  "127.0.0.1", "3011", "100"},
                    TSettingsCase{"PortHexOther", "[host]\nport=0x0BB8\n", "127.0.0.1", 3000, 100,
                                  "127.0.0.1", "3000", "100"},
                    TSettingsCase{"EmptyIp", "[HOST]\nIP=\nPORT=3005\n", "", 3005, 100, "", "3005",
                                  "100"},
                    TSettingsCase{"HostName", "[HOST]\nIP=kv-server.local\n", "kv-server.local",
                                  3011, 100, "kv-server.local", "3011", "100"},
                    TSettingsCase{"PortZero", "[HOST]\nPORT=0\n", "127.0.0.1", 3011, 100,
                                  "127.0.0.1", "3011", "100"},
                    TSettingsCase{"PortTooLarge", "[HOST]\nPORT=65536\n", "127.0.0.1", 3011, 100,
                                  "127.0.0.1", "3011", "100"},
                    TSettingsCase{"PortLargest", "[HOST]\nPORT=65535\n", "127.0.0.1", 65535, 100,
                                  "127.0.0.1", "65535", "100"},
                    TSettingsCase{"PortNegative", "[HOST]\nPORT=-1\n", "127.0.0.1", 3011, 100,
                                  "127.0.0.1", "3011", "100"},
                    TSettingsCase{"ScanInterval30", "[CARDREADER]\nSCANINTERVAL=30\n", "127.0.0.1",
                                  3011, 30, "127.0.0.1", "3011", "30"},
                    TSettingsCase{"ScanIntervalZero", "[CARDREADER]\nSCANINTERVAL=0\n", "127.0.0.1",
                                  3011, 100, "127.0.0.1", "3011", "100"},
                    TSettingsCase{"ScanIntervalNegative", "[CARDREADER]\nSCANINTERVAL=-20\n",
                                  "127.0.0.1", 3011, 100, "127.0.0.1", "3011", "100"},
                    TSettingsCase{"ScanIntervalEmpty", "[CARDREADER]\nSCANINTERVAL=\n", "127.0.0.1",
                                  3011, 100, "127.0.0.1", "3011", "100"}),
    [](const testing::TestParamInfo<TSettingsCase>& info) { return info.param.name; });

// The file already holds every value in force, so the byte-for-byte comparison shows the
// write-back keeps comments, unknown sections and keys, their order and blank lines.
TEST_F(SettingsTest, UnknownKeysAndSectionsStayUntouched) {
  const std::string before =
      "; kiosk at the bar\n[OTHER]\nKEY=value\n\n[HOST]\nIP=10.0.0.5\nCOMMENT=front desk\n"
      "PORT=3005\n\n[CARDREADER]\nSCANINTERVAL=50\n\n[AUTH]\nUSERNAME=_resources_\n"
      "PASSWORD=946\n\n[TAIL]\nX=1\n";
  WriteFile(IniPath(), before);
  CreateForm();
  EXPECT_EQ(ReadFile(IniPath()), before) << "every value in force was already there";
}

// Lowercase section and key names are matched, and the identity read here replaces the default
// account.
TEST_F(SettingsTest, IdentityComesFromTheSettings) {
  WriteFile(IniPath(), "[auth]\nusername=kiosk2\npassword=secret\n");
  auto& form = CreateForm();
  EXPECT_EQ(form.kbmClient->Username, "kiosk2");
  EXPECT_EQ(form.kbmClient->Password, "secret");
}

// Active() being false shows that building the form configures the transport without opening a
// connection.
TEST_F(SettingsTest, TransportIsConfiguredAndNotConnected) {
  auto& form = CreateForm();
  EXPECT_EQ(form.kbmClient->Transport(), form.Transport);
  EXPECT_EQ(form.Transport->StreamFormat, "ZIPPED");
  EXPECT_TRUE(form.Transport->VerifyTransfer);
  EXPECT_EQ(form.Transport->MaxRetries, 21);
  EXPECT_EQ(form.Transport->MaxRetriesAlternative, 0);
  EXPECT_EQ(form.Transport->RequestTimeout, 60);
  EXPECT_EQ(form.Transport->ConnectTimeout, 60);
  EXPECT_EQ(form.Transport->MinClientPort, 0);
  EXPECT_EQ(form.Transport->MaxClientPort, 0);
  EXPECT_FALSE(form.Transport->Active());
  EXPECT_EQ(form.kbmMWBinaryStreamFormat2->Version(), "3.10");
}

TEST_F(SettingsTest, FailedWriteBackIsShownAndTheWindowOpensAllTheSame) {
  // A folder that does not exist cannot take the file.
  const std::filesystem::path missing = Folder() / "gone" / "LunaroVipcustomerInfo.ini";
  // The fixture's form is created with an explicit settings path whose folder does not exist, so
  // reading finds nothing and the write-back fails.
  Application->CreateForm(FForm, missing.string());
  ASSERT_NE(FForm, nullptr);
  ASSERT_EQ(FErrors.Messages.size(), 1u);
  EXPECT_EQ(FErrors.Messages[0], "Unable to write to " + missing.string());
  // The failed write is reported once, by a message with the path, and does not undo the values
  // read or stop the window from showing.
  EXPECT_EQ(FForm->Transport->Port, 3011) << "the values read stay in force";
  EXPECT_EQ(FForm->Timer1->Interval(), 100u);
  FForm->Show();
  EXPECT_TRUE(FForm->Visible());
}

// A directory at the settings path cannot be read as a file, so the defaults apply. It cannot be
// written either, which gives the same single message as a missing folder.
TEST_F(SettingsTest, FolderInPlaceOfTheFileGivesTheDefaultsAndTheFailedWriteBackIsShown) {
  const std::filesystem::path folder =
      std::filesystem::path(FDir.Path()) / "LunaroVipcustomerInfo.ini";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  Application->CreateForm(FForm, folder.string());
  ASSERT_NE(FForm, nullptr);
  ASSERT_EQ(FErrors.Messages.size(), 1u);
  EXPECT_EQ(FErrors.Messages[0], "Unable to write to " + folder.string());
  EXPECT_EQ(FForm->Transport->Host, "127.0.0.1");
  EXPECT_EQ(FForm->Transport->Port, 3011);
  EXPECT_EQ(FForm->Timer1->Interval(), 100u);
}

// The window's size follows the screen's work area rather than a fixed size, and it is centred on
// the screen with key preview on.
TEST_F(SettingsTest, WindowTakesTheScreensWorkArea) {
  auto& form = CreateForm();
  EXPECT_EQ(form.Width(), Screen->WorkAreaWidth());
  EXPECT_EQ(form.Height(), Screen->WorkAreaHeight());
  EXPECT_EQ(form.Caption(), "Карточка гостя");
  EXPECT_TRUE(form.KeyPreview());
  EXPECT_EQ(form.Position(), poScreenCenter);
  EXPECT_EQ(form.Name(), "Form1");
}

// TPlainForm exposes the protected SettingsFileName and inherits the constructors, so the form can
// be built without a path and keeps its own file naming.
TEST_F(SettingsTest, SettingsFileLiesBesideTheProgramAndBearsItsName) {
  // The window as the program builds it, without the test's redirection.
  struct TPlainForm : TForm1 {
    using TForm1::SettingsFileName;
    using TForm1::TForm1;
  };
  TPlainForm* form = nullptr;
  Application->CreateForm(form);
  // The name is the program's path with ".ini" appended. For a program at /t/tests the file would
  // be /t/tests.ini.
  const std::string expected = Application->ExeName() + ".ini";  // the test program has no
                                                                 // extension to replace
  EXPECT_EQ(form->SettingsFileName(), expected);
  // The form is deleted here because it came from a plain CreateForm rather than the fixture.
  // Removing the file keeps any settings written beside the test program from affecting later
  // runs.
  delete form;
  std::filesystem::remove(expected);
}

}  // namespace
}  // namespace kiosk_test
