/*
 * Gives the tests a real Firebird database in two ways: embedded access to a fresh copy of the
 * test database, and servers reached over loopback. The embedded path reads fixtures, points
 * FIREBIRD_LOCK at a writable folder, copies the database and configures TpFIBDatabase objects;
 * ExecuteWrite and ExecuteAsAdministrator each run one statement in a transaction of its own.
 * PrivateFirebirdServer is prepared by a script in its constructor. Its first Start picks a port,
 * writes it into firebird.conf, spawns the server and waits until it listens; later starts reuse
 * that port. FPid is the running process or -1, and every start, wait and reap keeps it that way.
 */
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
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServerPorts.h"
#include "TestProcess.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

// Passed to posix_spawn by RunProgram, and copied entry by entry into the server's environment by
// Spawn.
extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The embedded engine keeps threads of its own until the client library's own end, which comes
// after the exit-time leak check; a thread ending while the checker inspects it can bring the
// checker down. Shutting the client library down first, from a handler registered after the
// checker's (exit handlers run last first), ends those threads before the check.
void ShutDownFirebirdClient() {
  // fb_shutdown waits at most 5000 ms for the client library's work and threads to end; the reason
  // code tells it the process is exiting.
  fb_shutdown(5000, fb_shutrsn_exit_called);
}
// The variable exists only so that the registration runs during this file's static initialization;
// the return value of atexit is not checked.
[[maybe_unused]] const int kFirebirdShutdownRegistered = std::atexit(ShutDownFirebirdClient);

// TMPDIR when it is set and non-empty, otherwise /tmp.
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Sixteen characters in all, "tw" followed by 14 lowercase letters or digits, so the secret holds
// no quote or space.
std::string RandomSecret() {
  std::random_device device;
  std::string secret = "tw";
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 14; ++i)
    secret.push_back(digits[device() % 36]);
  return secret;
}

// argv[0] must be a path, because posix_spawn does not search PATH. Returns the child's exit code,
// or -1 when a signal ended it; a throw happens only when the spawn itself fails.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  // Retries the wait when a signal interrupts it, so the child is always reaped before its status
  // is read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The size of a file; 0 when it cannot be read.
std::streamoff FileSize(const std::string& path) {
  // Opening at the end (ate) puts the read position at the end of the file, so tellg gives the
  // size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// A file's text from the offset on; empty when it cannot be read.
std::string ReadText(const std::string& path, std::streamoff from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.seekg(from))
    return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the last count lines, ignoring one trailing newline. For "a\nb\nc\n" with count 2, the
// backward walk stops after the newline at index 1 and returns "b\nc\n". A text with fewer lines
// comes back whole.
std::string LastLines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n')
    --start;
  for (std::size_t lines = 0; start > 0; --start)
    if (text[start - 1] == '\n' && ++lines == count)
      break;
  return text.substr(start);
}

// Each line of the text on a line of its own, indented; "(nothing)" for no text.
std::string Indented(const std::string& text) {
  // Text made only of blanks and line ends counts as nothing.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return " (nothing)";
  std::string result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    result += "\n  " + line;
  return result;
}

}  // namespace

std::string FixtureDir() {
  // A path fixed when the test support is compiled.
  return TARNWELL_FIXTURES_DIR;
}

TBytes ReadFixtureFile(const std::string& relativePath) {
  const std::string path = FixtureDir() + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  // Throws instead of returning an empty result, so a missing fixture cannot pass for an empty
  // file.
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrepareEmbeddedAccess() {
  // Nothing to do when the caller chose a lock folder or the system one is writable.
  if (std::getenv("FIREBIRD_LOCK") != nullptr || access("/tmp/firebird", W_OK) == 0)
    return;
  // The folder is per user id, so users of one machine do not share lock files.
  const std::string lock = TempRoot() + "/tarnwell-fb-lock-" + std::to_string(getuid());
  fs::create_directories(lock);
  setenv("FIREBIRD_LOCK", lock.c_str(), 0);
}

// FDir already exists here and is a new empty folder, so copy_file never meets an existing file.
// Embedded access is prepared before any attach can happen.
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
  // Clearing first keeps a second configuration of the same database from piling up parameters.
  database.DBParams().Clear();
  database.DBParams().Add(std::string("user_name=") + kFixtureUser);
  database.DBParams().Add("sql_role_name=NONE");
  database.DBParams().Add("lc_ctype=WIN1251");
}

// Owner is declared before the pointers, so it is constructed before the components that name it
// as their owner.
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

// The order is: bind the parameters, start the transaction, execute, close the statement, then
// commit and close the database. The transaction and the statement live only for this call.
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
  // nowait makes a lock conflict fail at once instead of waiting.
  ExecuteInTransaction(database, sql, bind, "write\nnowait\nrec_version\nread_committed\n");
}

void ExecuteAsAdministrator(TpFIBDatabase& database, const std::string& sql) {
  // With kAdministratorLockWait at 60 the parameters read "write\nwait\nlock_timeout=60\n…", so a
  // statement waits up to 60 s for other attachments' locks.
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
  // All five variables are needed. A port that is not a number becomes 0 through atoi.
  if (!host || !port || !user || !password || !data)
    return std::nullopt;
  return ServerEndpoint{host, std::atoi(port), user, password, data};
}

PrivateFirebirdServer::PrivateFirebirdServer() {
  FEndpoint.Host = "127.0.0.1";
  FEndpoint.User = kFixtureUser;
  FEndpoint.Password = RandomSecret();
  // FDir, a member, already exists, so the data folder can be derived from it.
  FEndpoint.DataDir = FDir.Path() + "/data";
  // The port goes into the configuration when the first start has chosen it.
  const int rc = RunProgram(
      {"/bin/bash", TARNWELL_FB_SERVER_SCRIPT, "prepare", FDir.Path(), "0", FEndpoint.Password});
  if (rc != 0)
    throw std::runtime_error("cannot prepare a private Firebird server (see standard error)");
}

PrivateFirebirdServer::~PrivateFirebirdServer() {
  // A test server holds nothing worth an orderly shutdown.
  Reap(SIGKILL);
}

// Drops every line that starts with RemoteServicePort and appends one line with the port, so the
// file holds exactly one such setting.
void PrivateFirebirdServer::UsePort(int port) {
  const std::string path = FDir.Path() + "/firebird.conf";
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line))
    if (line.rfind("RemoteServicePort", 0) != 0)
      text += line + "\n";
  text += "RemoteServicePort = " + std::to_string(port) + "\n";
  in.close();
  std::ofstream out(path, std::ios::trunc);
  if (!(out << text))
    throw std::runtime_error("cannot write " + path);
  FEndpoint.Port = port;
}

// After a first successful listen the port is fixed, so a restart only spawns the server and
// waits.
void PrivateFirebirdServer::Start() {
  if (FListened) {
    StartAsync();
    WaitUntilAccepting();
    return;
  }
  // The callback gets one port. It writes the port into firebird.conf before spawning, because the
  // server reads its port from there.
  StartOnServerPorts(1, [this](const std::vector<int>& ports) {
    UsePort(ports[0]);
    Spawn();
    WaitUntilAccepting();
  });
}

void PrivateFirebirdServer::StartAsync() {
  if (!FListened)
    throw std::logic_error("the first start of a private Firebird server is Start()");
  Spawn();
}

void PrivateFirebirdServer::Spawn() {
  // Only one server process at a time; Reap must clear FPid before a new spawn.
  if (FPid > 0)
    throw std::runtime_error("the private Firebird server is already running");
  std::vector<std::string> env = {"FIREBIRD=" + FDir.Path(),
                                  "FIREBIRD_LOCK=" + FDir.Path() + "/lock",
                                  "FIREBIRD_TMP=" + FDir.Path() + "/tmp"};
  // Inherited FIREBIRD*, ASAN_* and LD_PRELOAD entries are left out. The server then sees only its
  // own Firebird folders, and no sanitizer runtime is preloaded into it.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "FIREBIRD", 8) != 0 && std::strncmp(*e, "ASAN_", 5) != 0 &&
        std::strncmp(*e, "LD_PRELOAD", 10) != 0)
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The port and the address come from firebird.conf: a port on the command line would make the
  // server listen on all addresses.
  std::string program = TARNWELL_FB_SERVER_PROGRAM;
  std::vector<char*> argv = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = FDir.Path() + "/server.log";
  // Standard output is appended to server.log; descriptor 2 is duplicated from 1, so standard
  // error lands there too.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Remembers how long Firebird's log is now, so that LogTail shows only what this start wrote.
  FFirebirdLogStart = FileSize(TARNWELL_FB_LOG_FILE);
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure, so it is reset to mark "not running".
    FPid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

void PrivateFirebirdServer::WaitUntilAccepting() {
  bool ended = false;
  // waitpid with WNOHANG returns 0 while the child lives. Getting the pid back, or an error,
  // counts as ended; the process is reaped and FPid cleared.
  const auto running = [this, &ended] {
    int status = 0;
    if (FPid > 0 && waitpid(FPid, &status, WNOHANG) != FPid)
      return true;
    FPid = -1;
    ended = true;
    return false;
  };
  bool listening = false;
  try {
    listening = AwaitListening(FPid, {FEndpoint.Port}, running);
  } catch (const PortTaken& taken) {
    // The process is killed before rethrowing. The exception stays a PortTaken, so callers can
    // still tell this case apart.
    Reap(SIGKILL);
    throw PortTaken(std::string("the private Firebird server cannot listen: ") + taken.what());
  }
  if (listening) {
    FListened = true;
    return;
  }
  // The message says whether the process ended or only never listened, followed by the last log
  // lines.
  throw std::runtime_error(
      std::string("the private Firebird server ") +
      (ended ? "ended at its start"
             : "does not listen on port " + std::to_string(FEndpoint.Port) + " in time") +
      LogTail());
}

std::string PrivateFirebirdServer::LogTail() const {
  constexpr std::size_t kLines = 20;
  // At most 20 lines from each source.
  std::string tail =
      "\nits output:" + Indented(LastLines(ReadText(FDir.Path() + "/server.log"), kLines));
  tail += std::string("\nFirebird's log ") + TARNWELL_FB_LOG_FILE + " since the start:" +
          Indented(LastLines(ReadText(TARNWELL_FB_LOG_FILE, FFirebirdLogStart), kLines));
  return tail;
}

void PrivateFirebirdServer::Kill() {
  Reap(SIGKILL);
}

void PrivateFirebirdServer::Stop() {
  Reap(SIGTERM);
}

void PrivateFirebirdServer::Signal(int signal) {
  // Does nothing when no process runs. FPid is not changed here, even for a signal that ends the
  // server.
  if (FPid > 0)
    kill(FPid, signal);
}

// A no-op when nothing runs. Otherwise it sends the signal, polls every 10 ms for the exit, and
// after 5 s sends SIGKILL and waits without a limit.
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
  // Cleared in every path, so Running() is false and Spawn may start the server again.
  FPid = -1;
}

}  // namespace testsupport
