// Database connection and transaction components on the Firebird client library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "FIB.h"

namespace Firebird {
class IAttachment;
class IStatus;
class ITransaction;
}  // namespace Firebird

class TpFIBTransaction;
class TpFIBQuery;
class TFIBSQLLogger;

// What a database does when its established connection breaks (OnLostConnect's Actions).
enum TOnLostConnectActions {
  laCloseConnect,  // the connection is closed; with AutoReconnect the next use reopens it
  laWaitRestore,   // wait up to WaitForRestoreConnect ms for the database and reattach
};

enum TTPBMode {
  tpbDefault,         // the transaction's TRParams decide
  tpbReadCommitted,   // write, nowait, rec_version, read_committed
  tpbRepeatableRead,  // write, nowait, concurrency
};

// A connection to one Firebird database.
//
// DBName: a file path opens the database embedded, in this process; "host:path" or
// "host/port:path" goes to a Firebird server. DBParams: name=value lines turned into the
// attachment's parameter block (user_name, password, sql_role_name, lc_ctype and the other
// standard names, with or without the "isc_dpb_" prefix); an unknown name fails the connect with
// EFIBClientError. Text is UTF-8 on this side and in the connection's character set (lc_ctype;
// WIN1251 when none or NONE is given) on the database side. No login dialog exists in this layer:
// UseLoginPrompt is kept as a setting and the credentials come from DBParams alone.
//
// Thread use: one thread at a time uses a connection and its transactions and queries; the
// database's lock (FLock) serializes that use with the idle timer (Timeout).
class TpFIBDatabase : public TComponent {
 public:
  using TBeforeConnectEvent =
      std::function<void(TpFIBDatabase* Database, TStringList* LoginParams, bool& DoConnect)>;
  using TOnLostConnectEvent = std::function<void(TpFIBDatabase* Database, const Exception& E,
                                                 TOnLostConnectActions& Actions, bool& DoRaise)>;

  explicit TpFIBDatabase(TComponent* AOwner);
  ~TpFIBDatabase() override;

  const std::string& DBName() const { return FDBName; }
  // Raises EFIBClientError "Cannot perform operation -- DB is currently open." while connected
  // (unless the name is unchanged).
  void SetDBName(std::string value);
  TStringList& DBParams() { return FDBParams; }
  const TStringList& DBParams() const { return FDBParams; }
  int SQLDialect() const { return FSQLDialect; }
  // Below 1 raises EFIBClientError "SQL Dialect invalid"; takes effect at the next connect.
  void SetSQLDialect(int value);
  // Milliseconds of idleness (no statement, no active transaction) after which an open connection
  // is closed by a timer; 0 switches this off.
  int Timeout() const { return FTimeout; }
  void SetTimeout(int value);
  const std::string& LibraryName() const { return FLibraryName; }
  void SetLibraryName(std::string value) { FLibraryName = std::move(value); }
  bool UseLoginPrompt() const { return FUseLoginPrompt; }
  void SetUseLoginPrompt(bool value) { FUseLoginPrompt = value; }
  // After a lost connection was closed, the next statement reopens the connection.
  bool AutoReconnect() const { return FAutoReconnect; }
  void SetAutoReconnect(bool value) { FAutoReconnect = value; }
  // Milliseconds that laWaitRestore waits for the database to come back.
  int WaitForRestoreConnect() const { return FWaitForRestoreConnect; }
  void SetWaitForRestoreConnect(int value) { FWaitForRestoreConnect = value; }
  TpFIBTransaction* DefaultTransaction() const { return FDefaultTransaction; }
  void SetDefaultTransaction(TpFIBTransaction* value);
  TpFIBTransaction* DefaultUpdateTransaction() const { return FDefaultUpdateTransaction; }
  void SetDefaultUpdateTransaction(TpFIBTransaction* value);
  TFIBSQLLogger* SQLLogger() const { return FSQLLogger; }
  void SetSQLLogger(TFIBSQLLogger* value);

  // The value of a DBParams line by its name ("lc_ctype", "user_name", ...), empty when absent.
  std::string DBParamValue(std::string_view name) const;

  bool Connected() const;
  void SetConnected(bool value);
  // Connects: BeforeConnect (DoConnect False leaves the database closed, without an error), the
  // attachment, AfterConnect. Raises EFIBError with Firebird's message when the attachment fails.
  void Open();
  // Ends the active transactions (commit; rollback where that fails), frees the statements and
  // detaches. Does nothing when closed. (A transaction component freed while active rolls back.)
  void Close();
  // Breaks the connection from any thread, also while another thread waits in a call for the
  // server's answer: that call then fails as on a lost connection. For a server that stopped
  // answering. Does nothing when closed.
  void AbortConnection();

  TBeforeConnectEvent BeforeConnect;
  TNotifyEvent AfterConnect;
  TOnLostConnectEvent OnLostConnect;

  void Notification(TComponent* AComponent, bool removing) override;

  // Layer internals: used by the transactions and queries of this database.
  struct Attachment;
  std::recursive_mutex& Lock() const { return FLock; }
  // The live attachment; reopens a connection lost earlier when AutoReconnect is set, and raises
  // EFIBClientError "Database is not connected" when there is none.
  Attachment& RequireAttachment();
  // Records activity for the idle timer.
  void Touch();
  // Turns a failed call's status into the error raised: the error handler and, for a broken
  // connection, the lost-connection handling run first. Always throws (EFIBError or EAbort).
  [[noreturn]] void RaiseError(TObject* sender, Firebird::IStatus* status);
  void RegisterTransaction(TpFIBTransaction* transaction);
  void UnregisterTransaction(TpFIBTransaction* transaction);
  void RegisterQuery(TpFIBQuery* query);
  void UnregisterQuery(TpFIBQuery* query);

 private:
  void Attach();
  // One attach attempt: the live attachment, or the failed status left in status.
  std::unique_ptr<Attachment> TryAttach(Firebird::IStatus* status, int connectTimeoutSeconds);
  // Drops every handle of the connection and its transactions and queries; graceful: end them
  // on the server (commit, free, detach), otherwise just release them on this side.
  void DropConnection(bool graceful);
  void SetAbortTarget();
  void HandleLostConnection(EFIBError& error, bool& doRaise);
  bool WaitRestore();
  bool IsIdle() const;
  void StartIdleTimer();
  void StopIdleTimer();
  void IdleTimerLoop();

  std::string FDBName;
  TStringList FDBParams;
  int FSQLDialect = 3;
  std::atomic<int> FTimeout{0};  // read by the idle timer
  std::string FLibraryName = "fbclient";
  bool FUseLoginPrompt = false;
  bool FAutoReconnect = false;
  int FWaitForRestoreConnect = 30000;
  TpFIBTransaction* FDefaultTransaction = nullptr;
  TpFIBTransaction* FDefaultUpdateTransaction = nullptr;
  TFIBSQLLogger* FSQLLogger = nullptr;

  // Guards everything below and every handle of this database's transactions and queries;
  // taken by whichever thread uses the connection, and by the idle timer.
  mutable std::recursive_mutex FLock;
  std::unique_ptr<Attachment> FAttachment;
  bool FLost = false;           // the connection broke and was closed; AutoReconnect may reopen it
  bool FClosedByTimer = false;  // the idle timer closed it; the next use reopens it
  std::uint64_t FGeneration = 0;
  std::vector<TpFIBTransaction*> FTransactions;
  std::vector<TpFIBQuery*> FQueries;

  // FAbortLock guards FAbortTarget, the live attachment's handle for AbortConnection, which
  // must not wait for FLock: the thread holding FLock may be the one waiting for the server.
  std::mutex FAbortLock;
  Firebird::IAttachment* FAbortTarget = nullptr;

  // Idle timer: its own lock guards the fields below; it takes FLock only with try_lock.
  std::mutex FTimerMutex;
  std::condition_variable FTimerWake;
  std::thread FTimerThread;
  bool FTimerStop = false;
  bool FTimerArmed = false;  // a connection is open and the timer watches it
  std::chrono::steady_clock::time_point FLastActivity;
};

// A transaction of a database. TRParams holds the words of the transaction parameter block
// ("read", "write", "nowait", "wait", "rec_version", "no_rec_version", "read_committed",
// "concurrency", "consistency", "autocommit", "no_auto_undo", "ignore_limbo", "restart_requests",
// "lock_timeout=N", "lock_read=TABLE", "lock_write=TABLE", "shared", "protected", "exclusive",
// with or without the "isc_tpb_" prefix); an unknown word fails the start with EFIBClientError.
class TpFIBTransaction : public TComponent {
 public:
  explicit TpFIBTransaction(TComponent* AOwner);
  ~TpFIBTransaction() override;

  TpFIBDatabase* DefaultDatabase() const { return FDefaultDatabase; }
  void SetDefaultDatabase(TpFIBDatabase* value);
  TStringList& TRParams() { return FTRParams; }
  const TStringList& TRParams() const { return FTRParams; }
  TTPBMode TPBMode() const { return FTPBMode; }
  void SetTPBMode(TTPBMode value) { FTPBMode = value; }

  bool InTransaction() const;
  bool Active() const { return InTransaction(); }
  void SetActive(bool value);
  void StartTransaction();
  void Commit();
  void Rollback();
  void CommitRetaining();
  void RollbackRetaining();

  void Notification(TComponent* AComponent, bool removing) override;

  // Layer internals.
  Firebird::ITransaction* Handle() const { return FHandle; }
  // A query's implicit use: starts the transaction when it is not active; the last implicit user
  // of a transaction started this way ends it (commit on success, rollback otherwise).
  void AcquireImplicit();
  void ReleaseImplicit(bool success);
  // The connection goes away or the component is freed: forget the handle. Graceful: end it on
  // the server first (commit, or rollback when that fails; rollback only when commit is False).
  void DropHandle(bool graceful, bool commit);

 private:
  std::vector<std::uint8_t> BuildTPB() const;
  TpFIBDatabase& RequireDatabase() const;
  void EndTransaction(bool commit, bool retaining);

  TpFIBDatabase* FDefaultDatabase = nullptr;
  TStringList FTRParams;
  TTPBMode FTPBMode = tpbDefault;
  // Guarded by the database's lock.
  Firebird::ITransaction* FHandle = nullptr;
  TpFIBDatabase* FHandleDatabase = nullptr;
  bool FImplicit = false;
  int FImplicitUsers = 0;
};
