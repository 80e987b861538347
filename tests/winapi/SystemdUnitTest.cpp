// Installing services as systemd units, in a unit folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "WinSvc.h"
#include "WinSvcTesting.h"

// Declared so that systemd-analyze, started below, gets this process's environment, including the
// PATH it is looked up on.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemdUnitTest : public testing::Test {
 protected:
  // Each test gets a new folder from mkdtemp, and the unit folder is pointed at it before the
  // systemd manager is chosen and opened, so nothing is written to the system's own unit folder.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "units-XXXXXX").string();
    FFolder = mkdtemp(pattern.data());
    SetServiceUnitFolder(FFolder.string());
    winsvc_testing::UseSystemdServiceManager();
    FManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(FManager, nullptr);
  }
  // Clearing the unit folder setting lets ServiceUnitFolder fall back to the environment or the
  // default again, as the environment test below relies on.
  void TearDown() override {
    CloseServiceHandle(FManager);
    SetServiceUnitFolder("");
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }

  // Every install passes a password, which the unit file must never contain, and an empty load
  // order group; the default path needs no real program because only the unit text is checked.
  SC_HANDLE Install(const WCHAR* name, DWORD startType, const WCHAR* path = u"/opt/app/server",
                    const WCHAR* dependencies = nullptr, const WCHAR* account = nullptr,
                    const WCHAR* displayName = u"Pallwick Mobile Server") {
    return CreateServiceW(FManager, name, displayName, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL, path, u"",
                          nullptr, dependencies, account, u"s3cret-password");
  }

  fs::path Unit(const std::string& name) const { return FFolder / (name + ".service"); }
  // The link that enables a unit sits in the multi-user.target.wants folder under the unit's own
  // file name.
  fs::path WantsLink(const std::string& name) const {
    return FFolder / "multi-user.target.wants" / (name + ".service");
  }

  fs::path FFolder;
  SC_HANDLE FManager = nullptr;
};

TEST_F(SystemdUnitTest, AutomaticStartWritesTheUnitAndEnablesIt) {
  SC_HANDLE service = Install(u"KVService", SERVICE_AUTO_START);
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_EQ(ReadFile(Unit("KVService")),
            "[Unit]\n"
            "Description=Pallwick Mobile Server\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/app/server\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Enabling makes a symbolic link that resolves to the unit file itself.
  ASSERT_TRUE(fs::is_symlink(WantsLink("KVService")));
  EXPECT_TRUE(fs::equivalent(WantsLink("KVService"), Unit("KVService")));
  EXPECT_EQ(ReadFile(Unit("KVService")).find("s3cret"), std::string::npos);
  CloseServiceHandle(service);
}

TEST_F(SystemdUnitTest, DemandStartIsNotEnabled) {
  SC_HANDLE service = Install(u"OnDemand", SERVICE_DEMAND_START);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(fs::exists(Unit("OnDemand")));
  // symlink_status makes even a dangling link count as existing, so a link left behind without its
  // target still fails this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(WantsLink("OnDemand"))));
  CloseServiceHandle(service);
}

TEST_F(SystemdUnitTest, DependenciesAccountAndSpecialCharactersAreWrittenSafely) {
  // The dependency list is a run of null-terminated names ending in an empty one. The expected
  // unit shows that the entry starting with '+' is left out, that the account's local prefix is
  // dropped, and that each '%' is written as '%%'.
  SC_HANDLE service = Install(u"Special", SERVICE_DEMAND_START, u"/opt/my app/100%$HOME",
                              u"firebird\0+Network\0dbus\0\0", u".\\kiosk", u"50% off");
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_EQ(ReadFile(Unit("Special")),
            "[Unit]\n"
            "Description=50%% off\n"
            "Requires=firebird.service dbus.service\n"
            "After=firebird.service dbus.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/my app/100%%$HOME\"\n"
            "User=kiosk\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  CloseServiceHandle(service);
}

// systemd's own check of a unit file (systemd-analyze verify): whether systemd would load it and
// finds its program executable.
bool SystemdAcceptsUnit(const fs::path& unit) {
  // The verifier's output is thrown away; only its exit status counts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = unit.string();
  char verb[] = "verify";
  char program[] = "systemd-analyze";
  char* argv[] = {program, verb, path.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp looks the program up on PATH.
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // A missing verifier is a test failure, not a silent pass.
  if (spawned != 0) {
    ADD_FAILURE() << "systemd-analyze cannot be started (package systemd)";
    return false;
  }
  int status = 0;
  // A wait broken off by a signal is tried again, so the status read belongs to the finished
  // child.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Accepted only if the verifier ran to a normal exit with status 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program folder whose path holds characters that mean something in a unit file: the unit
// names exactly that program, as systemd itself confirms, or the installation is refused.
TEST_F(SystemdUnitTest, ProgramPathIsWrittenSoSystemdRunsExactlyItOrRefused) {
  struct PathCase {
    const char* folder;
    bool installed;
  };
  // Dollar signs, percent signs, blanks and non-ASCII bytes must be written so that systemd finds
  // the program. Paths with a double quote, a backslash or a single quote must be refused.
  const PathCase cases[] = {
      {"dollar $HOME $$x", true}, {"percent 100%i", true}, {"blank and \xd1\x8f", true},
      {"double \"quote", false},  {"back\\slash", false},  {"single 'quote", false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = FFolder / "programs" / c.folder;
    fs::create_directories(folder);
    const fs::path program = folder / "TarnwellServer";
    // A real executable copied into the folder lets systemd-analyze confirm the path it reads from
    // ExecStart.
    fs::copy_file("/bin/true", program);
    const std::u16string path = Utf16(program.string());
    SC_HANDLE service = Install(u"KVService", SERVICE_AUTO_START, path.c_str());
    // A refused path must leave neither a unit file nor a wants link behind.
    if (!c.installed) {
      EXPECT_EQ(service, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_FALSE(fs::exists(Unit("KVService")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(WantsLink("KVService"))));
      continue;
    }
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_TRUE(SystemdAcceptsUnit(Unit("KVService"))) << ReadFile(Unit("KVService"));
    // Deleting the service frees the name for the next case, which reuses it.
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
  }
}

TEST_F(SystemdUnitTest, SecondInstallFailsAndOpenFindsTheUnitWhateverTheCase) {
  SC_HANDLE first = Install(u"KVService", SERVICE_AUTO_START);
  ASSERT_NE(first, nullptr);
  const std::string before = ReadFile(Unit("KVService"));
  // Names are compared regardless of case: the second install fails even though it uses another
  // case and another path, and the first unit is not overwritten.
  EXPECT_EQ(Install(u"kvservice", SERVICE_DEMAND_START, u"/other"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(ReadFile(Unit("KVService")), before) << "the installed unit stays as it was";
  // Opening with a third spelling still finds the unit.
  SC_HANDLE opened = OpenServiceW(FManager, u"KVSERVICE", SERVICE_ALL_ACCESS);
  EXPECT_NE(opened, nullptr);
  CloseServiceHandle(opened);
  CloseServiceHandle(first);
}

TEST_F(SystemdUnitTest, DeleteDisablesAndRemovesTheUnit) {
  // The handle from the install is closed at once, so the delete below goes through a handle from
  // OpenServiceW.
  CloseServiceHandle(Install(u"KVService", SERVICE_AUTO_START));
  SC_HANDLE service = OpenServiceW(FManager, u"KVService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(DeleteService(service), 1);
  EXPECT_FALSE(fs::exists(Unit("KVService")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(WantsLink("KVService"))));
  // A second delete through the same handle reports the service as already marked for deletion.
  EXPECT_EQ(DeleteService(service), 0);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(service);
  EXPECT_EQ(OpenServiceW(FManager, u"KVService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// A unit file that is a symbolic link cannot be opened as a service, yet it still takes its name,
// matched regardless of case, and is left in place.
TEST_F(SystemdUnitTest, AnAliasLinkIsNoServiceOfOursAndBlocksItsName) {
  std::ofstream(FFolder / "real.unit") << "[Unit]\n";
  fs::create_symlink(FFolder / "real.unit", Unit("Alias"));
  EXPECT_EQ(OpenServiceW(FManager, u"Alias", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Install(u"alias", SERVICE_AUTO_START), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(fs::is_symlink(Unit("Alias"))) << "the link stays";
}

struct TRefusedCase {
  const char16_t* name;
  const char16_t* account;
  DWORD expected;
};

TEST_F(SystemdUnitTest, NamesAUnitCannotCarryAreRefused) {
  // Names with a blank, an '@', a path separator or non-ASCII letters are refused as names; a
  // valid name with an account containing a blank fails with the account error instead.
  const TRefusedCase cases[] = {
      {u"My Service", nullptr, ERROR_INVALID_NAME},
      {u"tmpl@x", nullptr, ERROR_INVALID_NAME},
      {u"../escape", nullptr, ERROR_INVALID_NAME},
      {u"Сервис", nullptr, ERROR_INVALID_NAME},
      {u"Good", u"bad user", ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const TRefusedCase& c : cases) {
    // Clearing the last error first means a code left over from the previous case cannot make this
    // case pass.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Install(c.name, SERVICE_AUTO_START, u"/bin/x", nullptr, c.account), nullptr)
        << Utf8(c.name);
    EXPECT_EQ(GetLastError(), c.expected) << Utf8(c.name);
  }
  // No refused case may leave any file in the folder.
  EXPECT_TRUE(fs::is_empty(FFolder));
}

TEST_F(SystemdUnitTest, AnUnwritableFolderIsReportedAndLeavesNothing) {
  // The missing folder is not created: the install fails with ERROR_PATH_NOT_FOUND and nothing is
  // written.
  SetServiceUnitFolder((FFolder / "missing" / "folder").string());
  EXPECT_EQ(Install(u"KVService", SERVICE_AUTO_START), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(fs::is_empty(FFolder));
}

TEST_F(SystemdUnitTest, EnvironmentRedirectsTheFolderWhenNoneWasSet) {
  // With the setting cleared, the environment variable chooses the folder; once the variable is
  // gone as well, the result is /etc/systemd/system.
  SetServiceUnitFolder("");
  ASSERT_EQ(setenv("TARNWELL_SYSTEMD_UNIT_DIR", FFolder.c_str(), 1), 0);
  EXPECT_EQ(ServiceUnitFolder(), FFolder.string());
  CloseServiceHandle(Install(u"FromEnvironment", SERVICE_DEMAND_START));
  EXPECT_TRUE(fs::exists(Unit("FromEnvironment")));
  unsetenv("TARNWELL_SYSTEMD_UNIT_DIR");
  EXPECT_EQ(ServiceUnitFolder(), "/etc/systemd/system");
}

TEST_F(SystemdUnitTest, DispatcherWithoutNotificationSocketCannotConnect) {
  // The value is copied, because unsetenv may invalidate the pointer getenv returned.
  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string savedValue = saved != nullptr ? saved : "";
  unsetenv("NOTIFY_SOCKET");
  WCHAR name[] = u"KVService";
  // The table ends with a null entry. The service function does nothing, since the dispatcher
  // fails before it could run.
  const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, WCHAR**) {}}, {nullptr, nullptr}};
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(StartServiceCtrlDispatcherW(table), 0);
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // NOTIFY_SOCKET is put back only if it was set before, so the rest of the process sees its
  // environment unchanged.
  if (saved != nullptr)
    setenv("NOTIFY_SOCKET", savedValue.c_str(), 1);
}

}  // namespace
