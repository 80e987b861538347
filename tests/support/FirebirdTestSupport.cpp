#include "FirebirdTestSupport.h"

#include <fcntl.h>
#include <ibase.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The embedded engine keeps threads of its own until the client library's own end, which comes
// after the exit-time leak check; a thread ending while the checker inspects it can bring the
// checker down. Shutting the client library down first, from a handler registered after the
// checker's (exit handlers run last first), ends those threads before the check.
void ShutDownFirebirdClient() {
  fb_shutdown(5000, fb_shutrsn_exit_called);
}
[[maybe_unused]] const int kFirebirdShutdownRegistered = std::atexit(ShutDownFirebirdClient);

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string RandomSecret() {
  std::random_device device;
  std::string secret = "tw";
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 14; ++i)
    secret.push_back(digits[device() % 36]);
  return secret;
}

int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string FixtureDir() {
  return TARNWELL_FIXTURES_DIR;
}

TBytes ReadFixtureFile(const std::string& relativePath) {
  const std::string path = FixtureDir() + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrepareEmbeddedAccess() {
  if (std::getenv("FIREBIRD_LOCK") != nullptr || access("/tmp/firebird", W_OK) == 0)
    return;
  const std::string lock = TempRoot() + "/tarnwell-fb-lock-" + std::to_string(getuid());
  fs::create_directories(lock);
  setenv("FIREBIRD_LOCK", lock.c_str(), 0);
}

TestDatabaseCopy::TestDatabaseCopy(const std::string& parent) : FDir(parent) {
  PrepareEmbeddedAccess();
  FPath = FDir.Path() + "/test.fdb";
  fs::copy_file(TARNWELL_TEST_DATABASE, FPath);
  // A server running as another user of the group may need to open it too.
  chmod(FDir.Path().c_str(), 0770);
  chmod(FPath.c_str(), 0660);
}

void ConfigureEmbedded(TpFIBDatabase& database, const TestDatabaseCopy& copy) {
  database.SetDBName(copy.Path());
  database.SetSQLDialect(1);
  database.DBParams().Clear();
  database.DBParams().Add(std::string("user_name=") + kFixtureUser);
  database.DBParams().Add("sql_role_name=NONE");
  database.DBParams().Add("lc_ctype=WIN1251");
}

EmbeddedReadQuery::EmbeddedReadQuery(const TestDatabaseCopy& copy, const std::string& sql)
    : Database(new TpFIBDatabase(&Owner)),
      Transaction(new TpFIBTransaction(&Owner)),
      Query(new TpFIBQuery(&Owner)) {
  ConfigureEmbedded(*Database, copy);
  Transaction->TRParams().SetText("read\nnowait\nrec_version\nread_committed");
  Database->SetDefaultTransaction(Transaction);
  Query->SetDatabase(Database);
  Query->SQL().SetText(sql);
}

namespace {

void ExecuteInTransaction(TpFIBDatabase& database, const std::string& sql,
                          const std::function<void(TpFIBQuery&)>& bind,
                          const std::string& trParams) {
  TpFIBTransaction transaction(nullptr);
  transaction.SetDefaultDatabase(&database);
  transaction.TRParams().SetText(trParams);
  database.SetDefaultTransaction(&transaction);
  database.Open();
  TpFIBQuery statement(nullptr);
  statement.SetDatabase(&database);
  statement.SQL().SetText(sql);
  if (bind)
    bind(statement);
  transaction.StartTransaction();
  statement.ExecQuery();
  statement.Close();
  transaction.Commit();
  database.Close();
}

}  // namespace

void ExecuteWrite(TpFIBDatabase& database, const std::string& sql,
                  const std::function<void(TpFIBQuery&)>& bind) {
  ExecuteInTransaction(database, sql, bind, "write\nnowait\nrec_version\nread_committed\n");
}

void ExecuteAsAdministrator(TpFIBDatabase& database, const std::string& sql) {
  ExecuteInTransaction(database, sql, {},
                       "write\nwait\nlock_timeout=" + std::to_string(kAdministratorLockWait) +
                           "\nrec_version\nread_committed\n");
}

std::string ServerEndpoint::DatabaseName(const std::string& path) const {
  return Host + "/" + std::to_string(Port) + ":" + path;
}

void ServerEndpoint::Configure(TpFIBDatabase& database, const TestDatabaseCopy& copy) const {
  database.SetDBName(DatabaseName(copy.Path()));
  database.SetSQLDialect(1);
  database.DBParams().Clear();
  database.DBParams().Add("user_name=" + User);
  database.DBParams().Add("password=" + Password);
  database.DBParams().Add("sql_role_name=NONE");
  database.DBParams().Add("lc_ctype=WIN1251");
}

std::optional<ServerEndpoint> SharedServer() {
  const char* host = std::getenv("TARNWELL_FB_HOST");
  const char* port = std::getenv("TARNWELL_FB_PORT");
  const char* user = std::getenv("TARNWELL_FB_USER");
  const char* password = std::getenv("TARNWELL_FB_PASSWORD");
  const char* data = std::getenv("TARNWELL_FB_DATA");
  if (!host || !port || !user || !password || !data)
    return std::nullopt;
  return ServerEndpoint{host, std::atoi(port), user, password, data};
}

PrivateFirebirdServer::PrivateFirebirdServer() {
  FEndpoint.Host = "127.0.0.1";
  FEndpoint.Port = FreeLoopbackPort();
  FEndpoint.User = kFixtureUser;
  FEndpoint.Password = RandomSecret();
  FEndpoint.DataDir = FDir.Path() + "/data";
  const int rc = RunProgram({"/bin/bash", TARNWELL_FB_SERVER_SCRIPT, "prepare", FDir.Path(),
                             std::to_string(FEndpoint.Port), FEndpoint.Password});
  if (rc != 0)
    throw std::runtime_error("cannot prepare a private Firebird server (see standard error)");
}

PrivateFirebirdServer::~PrivateFirebirdServer() {
  // A test server holds nothing worth an orderly shutdown.
  Reap(SIGKILL);
}

void PrivateFirebirdServer::StartAsync() {
  if (FPid > 0)
    throw std::runtime_error("the private Firebird server is already running");
  const std::string port = std::to_string(FEndpoint.Port);
  std::vector<std::string> env = {"FIREBIRD=" + FDir.Path(),
                                  "FIREBIRD_LOCK=" + FDir.Path() + "/lock",
                                  "FIREBIRD_TMP=" + FDir.Path() + "/tmp"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "FIREBIRD", 8) != 0 && std::strncmp(*e, "ASAN_", 5) != 0 &&
        std::strncmp(*e, "LD_PRELOAD", 10) != 0)
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = TARNWELL_FB_SERVER_PROGRAM;
  std::string portFlag = "-p";
  std::vector<char*> argv = {program.data(), portFlag.data(), const_cast<char*>(port.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = FDir.Path() + "/server.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    FPid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

void PrivateFirebirdServer::WaitUntilAccepting() {
  const bool accepting = PollUntil([this] {
    if (AcceptsOnLoopback(FEndpoint.Port))
      return true;
    int status = 0;
    if (FPid <= 0 || waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      throw std::runtime_error("the private Firebird server ended at its start; see " +
                               FDir.Path() + "/server.log");
    }
    return false;
  });
  if (!accepting)
    throw std::runtime_error("the private Firebird server does not accept connections");
}

void PrivateFirebirdServer::Start() {
  StartAsync();
  WaitUntilAccepting();
}

void PrivateFirebirdServer::Kill() {
  Reap(SIGKILL);
}

void PrivateFirebirdServer::Stop() {
  Reap(SIGTERM);
}

void PrivateFirebirdServer::Signal(int signal) {
  if (FPid > 0)
    kill(FPid, signal);
}

void PrivateFirebirdServer::Reap(int signal) {
  if (FPid <= 0)
    return;
  kill(FPid, signal);
  // An orderly shutdown gets 5 s; then the server is ended abruptly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(FPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(FPid, SIGKILL);
      while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FPid = -1;
}

}  // namespace testsupport
