// Test support for everything that needs a real Firebird database (library tw_testsupport).
//
// The venue's test database (tests/fixtures/test-db.sql, built once per build by
// tests/fixtures/create-test-db.sh) is a SQL dialect 1 database with default character set
// WIN1251. It holds:
//   - RESTAURANT_GETVIPCUSTOMERBYDATA(CARDDATA) -> ID, NAME, BENEFITNAME, ISVIP, PHOTO, NOTE,
//     BIRTHDAY, DISCOUNT; TARNWELL_GETLABELBYBARCODE(BARCODE) -> GOODSNAME, PRICE, UNITNAME,
//     PRINTDATE, BARCODEOUT.
//   - the cards of kCard... below (see there for what each returns).
//   - tables BENEFITS, CUSTOMERS, CARDS, LABELS and the exception E_CARD_BLOCKED.
//
// Typical use, embedded (no server needed; every test gets its own copy):
//
//   testsupport::TestDatabaseCopy copy;            // a fresh copy in a temporary folder
//   TpFIBDatabase db(nullptr);
//   testsupport::ConfigureEmbedded(db, copy);      // DBName, SQLDialect 1, the four DBParams
//   db.Open();
//
// Through the shared server of the test run (tests labelled "firebird"; scripts/test starts it
// and sets TARNWELL_FB_HOST, TARNWELL_FB_PORT, TARNWELL_FB_USER, TARNWELL_FB_PASSWORD,
// TARNWELL_FB_DATA):
//
//   auto server = testsupport::SharedServer();     // std::nullopt when the variables are unset
//   testsupport::TestDatabaseCopy copy(server->DataDir);
//   db.SetDBName(server->DatabaseName(copy.Path()));  // "127.0.0.1/PORT:/path/copy.fdb"
//
// A test that must stop and restart a server uses its own PrivateFirebirdServer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ios>
#include <optional>
#include <string>

#include "Classes.h"
#include "TestFolders.h"

class TpFIBDatabase;
class TpFIBQuery;
class TpFIBTransaction;

namespace testsupport {

// The cards of the test database.
inline constexpr const char* kCardVip = "1001";  // Иванова Анна Сергеевна, VIP, JPEG photo
inline constexpr const char* kCardPng = "1002";  // Петров Пётр Ильич, not VIP, PNG photo
inline constexpr const char* kCardSeveralRows = "1003";  // two guests (Сидоренко), two rows
inline constexpr const char* kCardNullVip = "1004";      // ISVIP NULL and PHOTO NULL
inline constexpr const char* kCardBlocked = "1005";      // the procedure raises E_CARD_BLOCKED
inline constexpr const char* kCardUnknown = "9999";      // no row
// The message of E_CARD_BLOCKED.
inline constexpr const char* kBlockedCardMessage =
    "Карта заблокирована, обратитесь к администратору";
inline constexpr const char* kLabelBarcode = "4601234567890";  // "Чай чёрный «Байховый», 100 г"

// Settings of the fixture: the user name and the (test-only) password of the test servers are
// set by the test run; embedded access checks no password.
inline constexpr const char* kFixtureUser = "SYSDBA";

// The folder tests/fixtures of the source tree, and a file in it as bytes (e.g.
// "photos/guest-ivanova.jpg").
std::string FixtureDir();
TBytes ReadFixtureFile(const std::string& relativePath);

// Makes sure embedded access can work: when the system's lock folder is not writable and
// FIREBIRD_LOCK is unset, points FIREBIRD_LOCK at a folder of this user. Called by
// TestDatabaseCopy; call it before the first embedded attach otherwise.
void PrepareEmbeddedAccess();

// A fresh copy of the venue's test database, in a new temporary folder under parent (the system's
// temporary folder by default); removed when the object goes away.
class TestDatabaseCopy {
 public:
  explicit TestDatabaseCopy(const std::string& parent = "");
  const std::string& Path() const { return FPath; }

 private:
  TempDir FDir;
  std::string FPath;
};

// Sets DBName to the copy's path (embedded), SQLDialect 1 and the DBParams user_name=SYSDBA,
// sql_role_name=NONE, lc_ctype=WIN1251 (embedded access needs no password).
void ConfigureEmbedded(TpFIBDatabase& database, const TestDatabaseCopy& copy);

// An embedded attachment to the copy (not yet open) with a read-only read-committed transaction
// and one query of sql on it, all owned by Owner.
struct EmbeddedReadQuery {
  EmbeddedReadQuery(const TestDatabaseCopy& copy, const std::string& sql);
  TComponent Owner{nullptr};
  TpFIBDatabase* Database;
  TpFIBTransaction* Transaction;
  TpFIBQuery* Query;
};

// Runs one statement in a write transaction of its own (read committed) on the database, which
// the caller has configured and which is closed; bind sets the statement's parameters. Commits
// and closes the database again.
void ExecuteWrite(TpFIBDatabase& database, const std::string& sql,
                  const std::function<void(TpFIBQuery&)>& bind = {});

// Seconds an administrator's statement waits for locks before it fails: far longer than a change
// may take, so that a change held up for ever fails the test instead of hanging it.
inline constexpr int kAdministratorLockWait = 60;
// Runs one statement as the venue's administrator does in isql, as ExecuteWrite does but in a
// transaction that waits for the locks of other attachments (for kAdministratorLockWait seconds
// at most): altering or dropping a procedure that a pooled connection has used needs that.
void ExecuteAsAdministrator(TpFIBDatabase& database, const std::string& sql);

// A Firebird server the tests can reach.
struct ServerEndpoint {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DataDir;  // a folder the server may create and open databases in

  // "host/port:path", the name of a database on this server.
  std::string DatabaseName(const std::string& path) const;
  // DBName = DatabaseName(copy.Path()), SQLDialect 1, DBParams user_name, password,
  // sql_role_name=NONE, lc_ctype=WIN1251.
  void Configure(TpFIBDatabase& database, const TestDatabaseCopy& copy) const;
};

// The shared server of the test run, from the TARNWELL_FB_* variables; std::nullopt when they
// are not set (the test should then fail or skip, saying that the server stage did not run).
std::optional<ServerEndpoint> SharedServer();
// What a test says when SharedServer() has none.
inline constexpr const char* kNoSharedServer =
    "TARNWELL_FB_* are not set: run the tests through scripts/test, whose firebird stage starts "
    "the server";

// A Firebird server of the test's own, on a loopback port of its own with its own configuration
// and security database: for tests that kill and restart a server. Starting takes a second or
// two. The server listens on 127.0.0.1 only.
class PrivateFirebirdServer {
 public:
  PrivateFirebirdServer();
  PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
  PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;
  ~PrivateFirebirdServer();  // kills the server and removes its folder

  // Starts the server process and waits (with a deadline) until it listens. The first start
  // chooses the port (ServerPorts.h: again on another port when another process holds it); later
  // starts keep it, as clients come back to it. A failed start throws with the server's last
  // log lines in its message.
  void Start();
  // Starts the server process again on its port without waiting (after a first Start).
  void StartAsync();
  // Waits until the started server listens; throws when it ends or does not listen in time.
  void WaitUntilAccepting();
  // Ends the server abruptly (SIGKILL), as a crash or a pulled cable would.
  void Kill();
  // Ends the server in order (SIGTERM; SIGKILL when it has not ended after 5 s).
  void Stop();
  // Sends a signal to the running server: SIGSTOP makes it stop answering while its
  // connections stay open, SIGCONT lets it go on.
  void Signal(int signal);
  bool Running() const { return FPid > 0; }

  // The port is 0 until the first Start has chosen it.
  const ServerEndpoint& Endpoint() const { return FEndpoint; }

 private:
  void Spawn();
  void UsePort(int port);
  // The server's own output and what it wrote to Firebird's log since it was started, last
  // lines first cut off; for failure messages.
  std::string LogTail() const;
  void Reap(int signal);
  TempDir FDir;
  ServerEndpoint FEndpoint;
  pid_t FPid = -1;
  bool FListened = false;                // it has listened once: its port is fixed
  std::streamoff FFirebirdLogStart = 0;  // the size of Firebird's log at the last start
};

}  // namespace testsupport
