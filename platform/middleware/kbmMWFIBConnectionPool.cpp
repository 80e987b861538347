#include "kbmMWFIBConnectionPool.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "kbmMWGlobal.h"
#include "kbmMWInterbaseMetaData.h"

namespace {

// A connection keeps at most this many prepared statements; past it they are all freed and
// prepared again as needed (a service runs a handful of fixed statements).
constexpr std::size_t kMaxKeptStatements = 32;

bool HasWord(const TStringList& params, std::string_view word) {
  for (int i = 0; i < params.Count(); ++i) {
    std::string item = Trim(params[i]);
    if (item.rfind("isc_tpb_", 0) == 0 || item.rfind("ISC_TPB_", 0) == 0)
      item.erase(0, 8);
    if (SameText(item, word))
      return true;
  }
  return false;
}

// A transaction that can stay open between requests without holding anything back.
bool CanStayOpen(const TpFIBTransaction& transaction) {
  if (transaction.TPBMode() != tpbDefault)
    return false;
  const TStringList& params = transaction.TRParams();
  return HasWord(params, "read") && !HasWord(params, "write") && HasWord(params, "read_committed");
}

}  // namespace

// Thread use: the request thread holding the lease alone, or the releasing thread while it has
// marked the connection Busy itself; the pool's lock guards only Busy, Releasing, Aborted, Taken
// and LastUsed.
struct TkbmMWFIBConnectionLease::Connection {
  std::unique_ptr<TpFIBDatabase> Database;
  std::unique_ptr<TpFIBTransaction> Transaction;
  bool KeepTransaction = false;
  // Freed before the transaction and the database (declared after them).
  std::map<std::string, std::unique_ptr<TpFIBQuery>> Statements;
  // When the oldest of the kept statements and transaction was made; empty while none is kept.
  std::optional<std::chrono::steady_clock::time_point> KeptSince;
  bool Busy = false;
  bool Releasing = false;  // held by the pool's releasing thread
  bool Aborted = false;    // broken by the pool while held; closed when given back
  std::chrono::steady_clock::time_point LastUsed;
  std::chrono::steady_clock::time_point Taken;

  bool KeptExpired(std::chrono::steady_clock::time_point now) const {
    return KeptSince && now - *KeptSince >= kbmMWKeptStatementLifetime;
  }

  // Frees the kept statements and ends the kept transaction (rollback: it changed nothing).
  void DropKept() {
    Statements.clear();
    KeptSince.reset();
    if (Transaction->InTransaction()) {
      try {
        Transaction->Rollback();
      } catch (const Exception&) {
        // The connection broke: the database drops the handle; the next use reconnects or fails.
      }
    }
  }
};

TkbmMWFIBConnectionLease::TkbmMWFIBConnectionLease(TkbmMWFIBConnectionLease&& other) noexcept
    : FPool(std::exchange(other.FPool, nullptr)),
      FConnection(std::exchange(other.FConnection, nullptr)) {}

TkbmMWFIBConnectionLease& TkbmMWFIBConnectionLease::operator=(
    TkbmMWFIBConnectionLease&& other) noexcept {
  if (this != &other) {
    Release();
    FPool = std::exchange(other.FPool, nullptr);
    FConnection = std::exchange(other.FConnection, nullptr);
  }
  return *this;
}

TkbmMWFIBConnectionLease::~TkbmMWFIBConnectionLease() {
  Release();
}

TpFIBDatabase& TkbmMWFIBConnectionLease::Database() const {
  return *FConnection->Database;
}

TpFIBTransaction& TkbmMWFIBConnectionLease::Transaction() const {
  return *FConnection->Transaction;
}

TpFIBQuery& TkbmMWFIBConnectionLease::Statement(const std::string& sql) {
  Connection& c = *FConnection;
  if (!c.KeptSince)
    c.KeptSince = FPool->Now();
  if (c.KeepTransaction && !c.Transaction->InTransaction())
    c.Transaction->StartTransaction();
  auto found = c.Statements.find(sql);
  if (found == c.Statements.end()) {
    if (c.Statements.size() >= kMaxKeptStatements)
      c.Statements.clear();
    auto query = std::make_unique<TpFIBQuery>(nullptr);
    query->SetDatabase(c.Database.get());
    query->SetTransaction(c.Transaction.get());
    query->SQL().SetText(sql);
    found = c.Statements.emplace(sql, std::move(query)).first;
  }
  return *found->second;
}

void TkbmMWFIBConnectionLease::ReleaseAfterFailure(bool close) {
  if (FConnection == nullptr)
    return;
  const bool connected = FConnection->Database->Connected();
  if (connected)
    FConnection->DropKept();
  Release(connected && !close);
}

bool TkbmMWFIBConnectionLease::Aborted() const {
  if (FConnection == nullptr)
    return false;
  std::lock_guard lock(FPool->FLock);
  return FConnection->Aborted;
}

void TkbmMWFIBConnectionLease::Release(bool healthy) {
  if (FConnection == nullptr)
    return;
  FPool->GiveBack(std::exchange(FConnection, nullptr), healthy);
  FPool = nullptr;
}

TkbmMWFIBConnectionPool::TkbmMWFIBConnectionPool(TComponent* AOwner) : TComponent(AOwner) {}

TkbmMWFIBConnectionPool::~TkbmMWFIBConnectionPool() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    // A release waiting for a server that stopped answering ends when its connection breaks.
    for (auto& c : FConnections)
      if (c->Releasing)
        c->Database->AbortConnection();
  }
  FCollectorWake.notify_all();
  if (FCollector.joinable())
    FCollector.join();
  if (FReleaser.joinable())
    FReleaser.join();
  // Leases must not outlive the pool: the services holding them are freed before it.
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(FLock);
    connections = std::move(FConnections);
  }
  connections.clear();
  SetMetaData(nullptr);
  SetDatabase(nullptr);
  SetTransaction(nullptr);
}

void TkbmMWFIBConnectionPool::SetMetaData(TkbmMWInterbaseMetaData* value) {
  if (FMetaData != nullptr)
    FMetaData->RemoveFreeNotification(this);
  FMetaData = value;
  if (FMetaData != nullptr)
    FMetaData->FreeNotification(this);
}

void TkbmMWFIBConnectionPool::SetDatabase(TpFIBDatabase* value) {
  if (FDatabase != nullptr)
    FDatabase->RemoveFreeNotification(this);
  FDatabase = value;
  if (FDatabase != nullptr)
    FDatabase->FreeNotification(this);
}

void TkbmMWFIBConnectionPool::SetTransaction(TpFIBTransaction* value) {
  if (FTransaction != nullptr)
    FTransaction->RemoveFreeNotification(this);
  FTransaction = value;
  if (FTransaction != nullptr)
    FTransaction->FreeNotification(this);
}

void TkbmMWFIBConnectionPool::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (!removing)
    return;
  if (AComponent == FMetaData)
    FMetaData = nullptr;
  if (AComponent == FDatabase)
    FDatabase = nullptr;
  if (AComponent == FTransaction)
    FTransaction = nullptr;
}

std::unique_ptr<TkbmMWFIBConnectionPool::Connection> TkbmMWFIBConnectionPool::OpenConnection()
    const {
  if (FDatabase == nullptr)
    throw EkbmMWException(Format("Connection pool %s has no database", Name()));
  auto connection = std::make_unique<Connection>();
  // The template's settings; its event handlers stay with the template.
  auto& db = connection->Database;
  db = std::make_unique<TpFIBDatabase>(nullptr);
  db->SetDBName(FDatabase->DBName());
  db->SetUseLoginPrompt(FDatabase->UseLoginPrompt());
  db->SetSQLDialect(FDatabase->SQLDialect());
  db->SetTimeout(FDatabase->Timeout());
  db->SetLibraryName(FDatabase->LibraryName());
  db->DBParams().Assign(FDatabase->DBParams());
  // Connecting to a server that does not answer is bounded like any other call.
  if (OperationTimeout > 0 && db->DBParamValue("connect_timeout").empty())
    db->DBParams().Add("connect_timeout=" + std::to_string(OperationTimeout));
  auto& tr = connection->Transaction;
  tr = std::make_unique<TpFIBTransaction>(nullptr);
  if (FTransaction != nullptr) {
    tr->TRParams().Assign(FTransaction->TRParams());
    tr->SetTPBMode(FTransaction->TPBMode());
  }
  tr->SetDefaultDatabase(db.get());
  db->SetDefaultTransaction(tr.get());
  connection->KeepTransaction = CanStayOpen(*tr);
  db->Open();
  return connection;
}

TkbmMWFIBConnectionLease TkbmMWFIBConnectionPool::AcquireConnection() {
  std::unique_lock lock(FLock);
  if (!FCollector.joinable() && GarbageInterval > 0)
    StartCollector();
  const int waitSeconds = std::max(0, ConnectionWaitTimeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    for (auto& c : FConnections)
      if (!c->Busy) {
        Connection* taken = c.get();
        taken->Busy = true;
        taken->Taken = Now();
        TkbmMWFIBConnectionLease lease(this, taken);
        const bool expired = taken->KeptExpired(taken->Taken);
        lock.unlock();
        if (expired)
          taken->DropKept();  // talks to the server: not under the lock
        return lease;
      }
    const int open = static_cast<int>(FConnections.size()) + FOpening;
    if (open < std::max(1, MaxConnections))
      break;
    if (FChanged.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      throw EkbmMWException(
          Format("No database connection of %s became free within %d seconds: the database may "
                 "not be answering",
                 Name(), waitSeconds));
  }
  ++FOpening;
  lock.unlock();
  std::unique_ptr<Connection> connection;
  const auto opening = std::chrono::steady_clock::now();
  try {
    connection = OpenConnection();  // the attachment takes time: not under the lock
  } catch (const Exception& e) {
    lock.lock();
    --FOpening;
    FChanged.notify_all();
    if (OperationTimeout > 0 &&
        std::chrono::steady_clock::now() - opening >= std::chrono::seconds(OperationTimeout))
      throw EkbmMWException(Format("The database did not answer within %d seconds: %s",
                                   OperationTimeout, e.Message()));
    throw;
  } catch (...) {
    lock.lock();
    --FOpening;
    FChanged.notify_all();
    throw;
  }
  lock.lock();
  --FOpening;
  connection->Busy = true;
  connection->Taken = Now();
  FConnections.push_back(std::move(connection));
  FPeak = std::max(FPeak, static_cast<int>(FConnections.size()));
  return TkbmMWFIBConnectionLease(this, FConnections.back().get());
}

void TkbmMWFIBConnectionPool::GiveBack(Connection* connection, bool healthy, bool used) {
  std::unique_ptr<Connection> closed;
  {
    std::lock_guard lock(FLock);
    connection->Busy = false;
    connection->Releasing = false;
    if (used)
      connection->LastUsed = Now();
    if (!healthy || connection->Aborted || !connection->Database->Connected()) {
      const auto it = std::find_if(FConnections.begin(), FConnections.end(),
                                   [&](const auto& c) { return c.get() == connection; });
      closed = std::move(*it);
      FConnections.erase(it);
    }
  }
  FChanged.notify_all();
  // A connection is closed outside the lock (closing talks to the server).
}

int TkbmMWFIBConnectionPool::ConnectionCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FConnections.size());
}

int TkbmMWFIBConnectionPool::PeakConnectionCount() const {
  std::lock_guard lock(FLock);
  return FPeak;
}

void TkbmMWFIBConnectionPool::CollectGarbage() {
  std::vector<std::unique_ptr<Connection>> closed;
  {
    std::lock_guard lock(FLock);
    const auto now = Now();
    const auto timeout = std::chrono::seconds(std::max(0, ConnectionInactivityTimeout));
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      const bool keep = static_cast<int>(FConnections.size()) <= MinConnections;
      if (!keep && !(*it)->Busy && now - (*it)->LastUsed >= timeout) {
        closed.push_back(std::move(*it));
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  FChanged.notify_all();
}

void TkbmMWFIBConnectionPool::CloseIdleConnections() {
  std::vector<std::unique_ptr<Connection>> closed;
  {
    std::lock_guard lock(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      if (!(*it)->Busy) {
        closed.push_back(std::move(*it));
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  FChanged.notify_all();
}

void TkbmMWFIBConnectionPool::AbortOverdue() {
  if (OperationTimeout <= 0)
    return;
  // Under the lock: a held connection cannot be given back and closed while it is broken.
  std::lock_guard lock(FLock);
  const auto now = Now();
  for (auto& c : FConnections)
    if (c->Busy && !c->Aborted && now - c->Taken >= std::chrono::seconds(OperationTimeout)) {
      c->Aborted = true;
      c->Database->AbortConnection();
    }
}

void TkbmMWFIBConnectionPool::ReleaseExpiredKept() {
  std::vector<Connection*> expired;
  {
    std::lock_guard lock(FLock);
    if (FStopping)
      return;
    const auto now = Now();
    for (auto& c : FConnections)
      if (!c->Busy && c->KeptExpired(now)) {
        // Held by this thread meanwhile, as a request holds one: no request takes it, and a
        // server that stops answering meanwhile gets it broken after OperationTimeout.
        c->Busy = true;
        c->Releasing = true;
        c->Taken = now;
        expired.push_back(c.get());
      }
  }
  for (Connection* c : expired) {
    c->DropKept();  // talks to the server: not under the lock
    GiveBack(c, true, false);
  }
}

void TkbmMWFIBConnectionPool::StartCollector() {
  FCollector = std::thread([this] { CollectorLoop(); });
  FReleaser = std::thread([this] { ReleaserLoop(); });
}

void TkbmMWFIBConnectionPool::ReleaserLoop() {
  std::unique_lock lock(FLock);
  while (!FCollectorWake.wait_for(lock, kbmMWCollectorTick, [this] { return FStopping; })) {
    lock.unlock();
    ReleaseExpiredKept();
    lock.lock();
  }
}

void TkbmMWFIBConnectionPool::CollectorLoop() {
  std::unique_lock lock(FLock);
  const auto interval = std::chrono::seconds(std::max(1, GarbageInterval));
  auto nextCollection = std::chrono::steady_clock::now() + interval;
  while (!FCollectorWake.wait_for(lock, kbmMWCollectorTick, [this] { return FStopping; })) {
    lock.unlock();
    AbortOverdue();
    if (std::chrono::steady_clock::now() >= nextCollection) {
      CollectGarbage();
      nextCollection = std::chrono::steady_clock::now() + interval;
    }
    lock.lock();
  }
}
