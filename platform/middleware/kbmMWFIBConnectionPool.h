// A pool of Firebird connections. Each pooled connection copies the template database's settings
// and the pool transaction's parameters and opens an attachment of its own; a request takes one
// connection for as long as it needs it and waits when MaxConnections are all in use. Idle
// connections are closed by the pool's collection thread after ConnectionInactivityTimeout.
//
// A pooled connection keeps what a request would otherwise make and free every time: its
// statements stay prepared from one request to the next (one per SQL text), and when the pool
// transaction is read-only and read committed, that transaction stays open too. Such a
// transaction holds no snapshot, and Firebird starts it already committed, so it does not hold
// back garbage collection. Both are kept for kbmMWKeptStatementLifetime at most: the request
// that takes the connection after that, or a thread of the pool while nobody uses it, releases
// them. After a failed statement both are dropped and made anew at the next use; a connection
// that is lost is closed with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

class TkbmMWInterbaseMetaData;
class TkbmMWFIBConnectionPool;

// Seconds a request waits for a pooled connection before it fails: a database that stops
// answering holds its connections, and the requests behind them must not pile up for ever.
inline constexpr int kbmMWConnectionWaitTimeout = 15;
// Seconds a request may hold a pooled connection before the pool breaks that connection: a
// call waiting for a database that stopped answering then fails instead of waiting for
// minutes. Firebird 3 has no statement time-out of its own. Together with the wait for a
// connection it stays below the kiosk's request time-out (60 seconds).
inline constexpr int kbmMWOperationTimeout = 30;
// How long a pooled connection keeps its prepared statements and its open read-only transaction,
// from the first statement's preparation: then they are released and made anew at the next use.
// A venue's administrator may alter or drop a stored procedure at any time, and Firebird runs a
// prepared statement with the procedure as it was prepared, so a statement kept without end
// would serve the old procedure for as long as kiosks keep asking.
inline constexpr std::chrono::seconds kbmMWKeptStatementLifetime{5};
// How often the pool's threads look at its connections: to break overdue calls, and to release
// what idle connections kept past kbmMWKeptStatementLifetime.
inline constexpr std::chrono::seconds kbmMWCollectorTick{1};

// A connection taken from a pool; returned to it when the lease goes away.
class TkbmMWFIBConnectionLease {
 public:
  TkbmMWFIBConnectionLease() = default;
  TkbmMWFIBConnectionLease(TkbmMWFIBConnectionLease&& other) noexcept;
  TkbmMWFIBConnectionLease& operator=(TkbmMWFIBConnectionLease&& other) noexcept;
  ~TkbmMWFIBConnectionLease();

  explicit operator bool() const { return FConnection != nullptr; }
  TpFIBDatabase& Database() const;
  TpFIBTransaction& Transaction() const;
  // The connection's statement for the SQL text, prepared at its first use and kept; its
  // transaction is the connection's, started and kept open when the connection keeps it.
  TpFIBQuery& Statement(const std::string& sql);
  // Gives the connection back now; a failed connection is closed rather than reused.
  void Release(bool healthy = true);
  // After a failed statement: gives the connection back without its kept statements and
  // transaction (the next use makes them anew), or closes it when it is no longer connected or
  // when close is set.
  void ReleaseAfterFailure(bool close = false);
  // Whether the pool broke the connection because it was held past OperationTimeout.
  bool Aborted() const;

 private:
  friend class TkbmMWFIBConnectionPool;
  struct Connection;
  TkbmMWFIBConnectionLease(TkbmMWFIBConnectionPool* pool, Connection* connection)
      : FPool(pool), FConnection(connection) {}
  TkbmMWFIBConnectionPool* FPool = nullptr;
  Connection* FConnection = nullptr;
};

class TkbmMWFIBConnectionPool : public TComponent {
 public:
  explicit TkbmMWFIBConnectionPool(TComponent* AOwner);
  ~TkbmMWFIBConnectionPool() override;

  int MaxConnections = 10;
  int MinConnections = 0;
  int ConnectionInactivityTimeout = 60;  // seconds an idle connection stays open
  int GarbageInterval = 10;              // seconds between collection runs
  // Seconds AcquireConnection waits while MaxConnections are in use.
  int ConnectionWaitTimeout = kbmMWConnectionWaitTimeout;
  // Seconds a connection may be held before the pool breaks it, and that opening a connection
  // may take (0: no limit).
  int OperationTimeout = kbmMWOperationTimeout;

  TkbmMWInterbaseMetaData* MetaData() const { return FMetaData; }
  void SetMetaData(TkbmMWInterbaseMetaData* value);
  TpFIBDatabase* Database() const { return FDatabase; }
  void SetDatabase(TpFIBDatabase* value);
  TpFIBTransaction* Transaction() const { return FTransaction; }
  void SetTransaction(TpFIBTransaction* value);

  // A connection for the caller alone, opened when needed; waits while MaxConnections are in
  // use, for at most ConnectionWaitTimeout seconds, then raises EkbmMWException. A connection
  // that cannot be opened raises the database's error.
  TkbmMWFIBConnectionLease AcquireConnection();

  // Open connections (in use and idle), and the most that were open at once.
  int ConnectionCount() const;
  int PeakConnectionCount() const;
  // Closes the idle connections that stayed unused for ConnectionInactivityTimeout, keeping
  // MinConnections; the collection thread runs it every GarbageInterval seconds.
  void CollectGarbage();
  // Closes every idle connection.
  void CloseIdleConnections();
  // Breaks the connections held for OperationTimeout or longer; the collection thread runs it
  // every kbmMWCollectorTick.
  void AbortOverdue();
  // Releases the statements and transaction that idle connections kept for
  // kbmMWKeptStatementLifetime or longer, so that they hold no procedure an administrator
  // alters or drops; a thread of the pool runs it every kbmMWCollectorTick.
  void ReleaseExpiredKept();

  // Clock of the inactivity time-out and of the kept statements' lifetime; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> Now = [] {
    return std::chrono::steady_clock::now();
  };

  void Notification(TComponent* AComponent, bool removing) override;

 private:
  friend class TkbmMWFIBConnectionLease;
  using Connection = TkbmMWFIBConnectionLease::Connection;
  std::unique_ptr<Connection> OpenConnection() const;
  // used: a request used it (its idle time starts anew).
  void GiveBack(Connection* connection, bool healthy, bool used = true);
  void StartCollector();
  void CollectorLoop();
  void ReleaserLoop();

  TkbmMWInterbaseMetaData* FMetaData = nullptr;
  TpFIBDatabase* FDatabase = nullptr;
  TpFIBTransaction* FTransaction = nullptr;

  // FLock guards the connections and the counters; request threads take and give back
  // connections, the collection thread breaks overdue ones and closes idle ones, the releasing
  // thread takes idle ones for a moment to release what they kept.
  mutable std::mutex FLock;
  // Wakes requests waiting for a connection: one given back, closed or failed to open.
  std::condition_variable FChanged;
  // Wakes the collection and releasing threads to stop. Apart from FChanged, so that the
  // connection given back at the end of every request does not wake them as well (on a server
  // bound to one processor they would take that processor from the request before its answer
  // is sent).
  std::condition_variable FCollectorWake;
  std::vector<std::unique_ptr<Connection>> FConnections;
  int FOpening = 0;  // connections being opened outside the lock, counted against the maximum
  int FPeak = 0;
  bool FStopping = false;
  std::thread FCollector;
  // Apart from the collection thread, which must go on breaking overdue calls while a release
  // waits for a server that stopped answering.
  std::thread FReleaser;
};
