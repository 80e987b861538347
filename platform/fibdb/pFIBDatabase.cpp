/*
 * Implements the connection and transaction components on the Firebird OO API. A database turns
 * its DBParams lines into an attachment parameter block and attaches through the provider. It owns
 * the resulting Attachment and tracks its registered transactions and queries, so that
 * DropConnection can end or release every handle together. Failed calls go through RaiseError,
 * which consults the error handler and, for a broken connection, drops the handles and may wait
 * for the server to return. A background idle timer closes an unused connection, taking FLock only
 * with try_lock. A transaction builds its parameter block from TRParams or a preset, and it starts
 * and ends while holding its database's lock.
 */
#include "pFIBDatabase.h"

#include <algorithm>

#include "FIBSQLLogger.h"
#include "FibClient.h"
#include "pFIBQuery.h"
#include "pFibErrorHandler.h"

using fib_detail::FbRef;
using fib_detail::Status;

namespace {

// Kind decides how a value reaches a parameter block: String inserts the text, Integer parses the
// text as a number, and Flag inserts the tag alone and ignores any value.
enum class ParamKind { String, Integer, Flag };

struct ParamName {
  const char* Name;
  unsigned char Tag;
  ParamKind Kind;
};

// The connection parameters DBParams may name (the attachment parameter block's names).
constexpr ParamName kDatabaseParams[] = {
    {"user_name", isc_dpb_user_name, ParamKind::String},
    {"password", isc_dpb_password, ParamKind::String},
    {"password_enc", isc_dpb_password_enc, ParamKind::String},
    {"sql_role_name", isc_dpb_sql_role_name, ParamKind::String},
    {"lc_ctype", isc_dpb_lc_ctype, ParamKind::String},
    {"lc_messages", isc_dpb_lc_messages, ParamKind::String},
    {"sql_dialect", isc_dpb_sql_dialect, ParamKind::Integer},
    {"num_buffers", isc_dpb_num_buffers, ParamKind::Integer},
    {"page_size", isc_dpb_page_size, ParamKind::Integer},
    {"force_write", isc_dpb_force_write, ParamKind::Integer},
    {"no_reserve", isc_dpb_no_reserve, ParamKind::Integer},
    {"sweep_interval", isc_dpb_sweep_interval, ParamKind::Integer},
    {"connect_timeout", isc_dpb_connect_timeout, ParamKind::Integer},
    {"dummy_packet_interval", isc_dpb_dummy_packet_interval, ParamKind::Integer},
    {"set_page_buffers", isc_dpb_set_page_buffers, ParamKind::Integer},
    {"set_db_sql_dialect", isc_dpb_set_db_sql_dialect, ParamKind::Integer},
    {"set_db_readonly", isc_dpb_set_db_readonly, ParamKind::Integer},
    {"set_db_charset", isc_dpb_set_db_charset, ParamKind::String},
    {"no_db_triggers", isc_dpb_no_db_triggers, ParamKind::Integer},
    {"process_id", isc_dpb_process_id, ParamKind::Integer},
    {"process_name", isc_dpb_process_name, ParamKind::String},
    {"config", isc_dpb_config, ParamKind::String},
    {"auth_plugin_list", isc_dpb_auth_plugin_list, ParamKind::String},
    {"garbage_collect", isc_dpb_garbage_collect, ParamKind::Flag},
    {"no_garbage_collect", isc_dpb_no_garbage_collect, ParamKind::Flag},
    {"trusted_auth", isc_dpb_trusted_auth, ParamKind::Flag},
    {"utf8_filename", isc_dpb_utf8_filename, ParamKind::Flag},
    {"nolinger", isc_dpb_nolinger, ParamKind::Flag},
};

// Trims the name, then strips the prefix case-insensitively only when text remains after it; "
// ISC_DPB_user_name " becomes "user_name", while "isc_dpb_" alone stays unchanged and later
// matches nothing.
std::string WithoutPrefix(std::string_view name, std::string_view prefix) {
  std::string trimmed = Trim(name);
  if (trimmed.size() > prefix.size() && SameText(trimmed.substr(0, prefix.size()), prefix))
    trimmed.erase(0, prefix.size());
  return trimmed;
}

// The name is matched case-insensitively after the prefix is removed; the whole line appears only
// in the message. An unknown name fails the connect before any attach is tried.
const ParamName& FindDatabaseParam(std::string_view line, std::string_view name) {
  const std::string bare = WithoutPrefix(name, "isc_dpb_");
  for (const ParamName& param : kDatabaseParams)
    if (SameText(param.Name, bare))
      return param;
  throw EFIBClientError(Format("Unknown connection parameter \"%s\"", std::string(line)));
}

// Builder calls belong to no connection, so csNone is passed as the character set for message text
// that is not UTF-8.
void Check(Status& status) {
  if (status.Failed())
    throw fib_detail::MakeError(status.Vector(), fib_detail::csNone);
}

}  // namespace

TpFIBDatabase::TpFIBDatabase(TComponent* AOwner) : TComponent(AOwner) {}

// The timer thread is stopped and joined before the connection is dropped, so the loop never runs
// against a half-destroyed object. The stop flag is set under FTimerMutex so the waiting loop
// cannot miss the notification.
TpFIBDatabase::~TpFIBDatabase() {
  {
    const std::lock_guard guard(FTimerMutex);
    FTimerStop = true;
  }
  FTimerWake.notify_all();
  if (FTimerThread.joinable())
    FTimerThread.join();
  const std::lock_guard guard(FLock);
  DropConnection(true);
}

// Clearing both flags means RequireAttachment will not silently attach to a newly set name after
// an earlier loss or idle close.
void TpFIBDatabase::SetDBName(std::string value) {
  const std::lock_guard guard(FLock);
  if (FAttachment && value != FDBName)
    throw EFIBClientError("Cannot perform operation -- DB is currently open.");
  FDBName = std::move(value);
  FLost = false;
  FClosedByTimer = false;
}

// Only the lower bound is checked. A sql_dialect line in DBParams overrides this value at attach.
void TpFIBDatabase::SetSQLDialect(int value) {
  if (value < 1)
    throw EFIBClientError("SQL Dialect invalid");
  FSQLDialect = value;
}

// Negative values become 0. Activity is reset so the new timeout counts from now. The timer thread
// starts only while connected, and StartIdleTimer starts it only when the timeout is above 0.
void TpFIBDatabase::SetTimeout(int value) {
  FTimeout = std::max(0, value);
  {
    const std::lock_guard guard(FTimerMutex);
    FLastActivity = std::chrono::steady_clock::now();
  }
  const std::lock_guard guard(FLock);
  if (FAttachment)
    StartIdleTimer();
}

// The old transaction keeps the free notification when it is still the update transaction, because
// this component still points at it there. A database is assigned to the transaction only when it
// has none.
void TpFIBDatabase::SetDefaultTransaction(TpFIBTransaction* value) {
  if (FDefaultTransaction != nullptr && FDefaultTransaction != FDefaultUpdateTransaction)
    FDefaultTransaction->RemoveFreeNotification(this);
  FDefaultTransaction = value;
  if (value != nullptr) {
    value->FreeNotification(this);
    if (value->DefaultDatabase() == nullptr)
      value->SetDefaultDatabase(this);
  }
}

void TpFIBDatabase::SetDefaultUpdateTransaction(TpFIBTransaction* value) {
  if (FDefaultUpdateTransaction != nullptr && FDefaultUpdateTransaction != FDefaultTransaction)
    FDefaultUpdateTransaction->RemoveFreeNotification(this);
  FDefaultUpdateTransaction = value;
  if (value != nullptr) {
    value->FreeNotification(this);
    if (value->DefaultDatabase() == nullptr)
      value->SetDefaultDatabase(this);
  }
}

void TpFIBDatabase::SetSQLLogger(TFIBSQLLogger* value) {
  if (FSQLLogger != nullptr)
    FSQLLogger->RemoveFreeNotification(this);
  FSQLLogger = value;
  if (value != nullptr)
    value->FreeNotification(this);
}

// One component may be both the default and the update transaction, so every reference is checked,
// not just the first match.
void TpFIBDatabase::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (!removing)
    return;
  if (AComponent == FDefaultTransaction)
    FDefaultTransaction = nullptr;
  if (AComponent == FDefaultUpdateTransaction)
    FDefaultUpdateTransaction = nullptr;
  if (AComponent == FSQLLogger)
    FSQLLogger = nullptr;
}

// The first line whose name matches without the "isc_dpb_" prefix wins, case-insensitively;
// "ISC_DPB_LC_CTYPE=WIN1251" answers "lc_ctype" with "WIN1251".
std::string TpFIBDatabase::DBParamValue(std::string_view name) const {
  for (int i = 0; i < FDBParams.Count(); ++i)
    if (SameText(WithoutPrefix(FDBParams.Names(i), "isc_dpb_"), name))
      return Trim(FDBParams.ValueFromIndex(i));
  return {};
}

bool TpFIBDatabase::Connected() const {
  const std::lock_guard guard(FLock);
  return FAttachment != nullptr;
}

void TpFIBDatabase::SetConnected(bool value) {
  if (value)
    Open();
  else
    Close();
}

// The events run while FLock is held. BeforeConnect may edit DBParams, which Attach reads next.
// When Attach throws, AfterConnect is not called.
void TpFIBDatabase::Open() {
  const std::lock_guard guard(FLock);
  if (FAttachment)
    return;
  bool doConnect = true;
  if (BeforeConnect)
    BeforeConnect(this, &FDBParams, doConnect);
  if (!doConnect)
    return;
  Attach();
  if (AfterConnect)
    AfterConnect(this);
}

// Clearing the flags keeps RequireAttachment from reopening a connection that was closed on
// purpose.
void TpFIBDatabase::Close() {
  const std::lock_guard guard(FLock);
  DropConnection(true);
  FLost = false;
  FClosedByTimer = false;
}

// Bad parameters and builder failures throw; only a failed attach returns nullptr, with the
// details left in the caller's status through the wrapper. With just "user_name=SYSDBA", dialect 3
// and timeout 0, the block holds user_name and sql_dialect 3, with no connect_timeout.
std::unique_ptr<TpFIBDatabase::Attachment> TpFIBDatabase::TryAttach(Firebird::IStatus* status,
                                                                    int connectTimeoutSeconds) {
  Firebird::CheckStatusWrapper wrapper(status);
  Status builderStatus;
  FbRef<Firebird::IXpbBuilder> dpb(
      fib_detail::Util()->getXpbBuilder(&builderStatus, Firebird::IXpbBuilder::DPB, nullptr, 0));
  Check(builderStatus);

  bool dialectGiven = false;
  bool timeoutGiven = false;
  for (int i = 0; i < FDBParams.Count(); ++i) {
    const std::string& line = FDBParams[i];
    if (Trim(line).empty())
      continue;
    // The raw line goes into error messages; the name part is used for the lookup.
    const ParamName& param = FindDatabaseParam(line, FDBParams.Names(i));
    const std::string value = FDBParams.ValueFromIndex(i);
    dialectGiven |= param.Tag == isc_dpb_sql_dialect;
    timeoutGiven |= param.Tag == isc_dpb_connect_timeout;
    switch (param.Kind) {
      case ParamKind::String:
        dpb->insertString(&builderStatus, param.Tag, value.c_str());
        break;
      case ParamKind::Integer: {
        std::int64_t number = 0;
        if (!TryStrToInt64(value, number))
          throw EFIBClientError(
              Format("Connection parameter \"%s\" needs a number", std::string(line)));
        dpb->insertInt(&builderStatus, param.Tag, static_cast<int>(number));
        break;
      }
      case ParamKind::Flag:
        dpb->insertTag(&builderStatus, param.Tag);
        break;
    }
    Check(builderStatus);
  }
  // An explicit sql_dialect or connect_timeout line takes precedence over the component's dialect
  // and the caller's timeout.
  if (!dialectGiven)
    dpb->insertInt(&builderStatus, isc_dpb_sql_dialect, FSQLDialect);
  if (!timeoutGiven && connectTimeoutSeconds > 0)
    dpb->insertInt(&builderStatus, isc_dpb_connect_timeout, connectTimeoutSeconds);
  Check(builderStatus);

  const unsigned length = dpb->getBufferLength(&builderStatus);
  const unsigned char* buffer = dpb->getBuffer(&builderStatus);
  Check(builderStatus);

  auto attachment = std::make_unique<Attachment>();
  fib_detail::ClearStaleErrno();
  // The handle is owned from here on, so the unique_ptr releases it if anything below throws.
  attachment->Handle.Reset(
      fib_detail::Provider()->attachDatabase(&wrapper, FDBName.c_str(), length, buffer));
  if (wrapper.getState() & Firebird::IStatus::STATE_ERRORS)
    return nullptr;
  attachment->Dialect = static_cast<unsigned>(FSQLDialect);
  // An empty, unknown or NONE lc_ctype keeps the WIN1251 default; "lc_ctype=UTF8" gives csUtf8,
  // which is 4.
  const std::string charSetName = DBParamValue("lc_ctype");
  const fib_detail::CharSetInfo* charSet = fib_detail::FindCharSet(charSetName);
  if (charSet != nullptr && charSet->Id != fib_detail::csNone)
    attachment->CharSet = charSet->Id;
  // Counts this component's successful attaches; the first one gets 1.
  attachment->Generation = ++FGeneration;
  return attachment;
}

// A failed first connect is reported as not established, so KindOf does not treat it as a lost
// connection. When the handler declines to raise, the message goes out as EAbort instead.
void TpFIBDatabase::Attach() {
  Status status;
  std::unique_ptr<Attachment> attachment = TryAttach(status.Vector(), 0);
  if (!attachment) {
    const fib_detail::CharSetInfo* charSet = fib_detail::FindCharSet(DBParamValue("lc_ctype"));
    EFIBError error =
        fib_detail::MakeError(status.Vector(), charSet ? charSet->Id : fib_detail::csWin1251);
    if (fib_detail::NotifyErrorHandler(this, error, TpFibErrorHandler::KindOf(error, false)))
      throw error;
    throw EAbort(error.Message());
  }
  // The state is set only after success. SetAbortTarget reads FAttachment, so it must come after
  // the assignment.
  FAttachment = std::move(attachment);
  FLost = false;
  FClosedByTimer = false;
  SetAbortTarget();
  StartIdleTimer();
}

// Called with FLock held whenever FAttachment changes; it publishes the raw handle for
// AbortConnection under the separate lock.
void TpFIBDatabase::SetAbortTarget() {
  const std::lock_guard guard(FAbortLock);
  FAbortTarget = FAttachment ? FAttachment->Handle.get() : nullptr;
}

// Takes only FAbortLock, so it can run while another thread holds FLock and waits for the server.
void TpFIBDatabase::AbortConnection() {
  const std::lock_guard guard(FAbortLock);
  if (FAbortTarget == nullptr)
    return;
  // Closes the client's side of the connection at once; the answer is not waited for.
  Status status;
  FAbortTarget->cancelOperation(&status, fb_cancel_abort);
}

// Reattaches after an idle-timer close, and after a loss only when AutoReconnect is set; Close
// clears both flags. Callers hold FLock, and Attach may throw.
TpFIBDatabase::Attachment& TpFIBDatabase::RequireAttachment() {
  if (!FAttachment && (FClosedByTimer || (FLost && FAutoReconnect)))
    Attach();
  if (!FAttachment)
    throw EFIBClientError("Database is not connected");
  Touch();
  return *FAttachment;
}

void TpFIBDatabase::Touch() {
  const std::lock_guard guard(FTimerMutex);
  FLastActivity = std::chrono::steady_clock::now();
}

// Duplicates are ignored, so one registration per object is kept.
void TpFIBDatabase::RegisterTransaction(TpFIBTransaction* transaction) {
  if (std::find(FTransactions.begin(), FTransactions.end(), transaction) == FTransactions.end())
    FTransactions.push_back(transaction);
}

void TpFIBDatabase::UnregisterTransaction(TpFIBTransaction* transaction) {
  std::erase(FTransactions, transaction);
}

void TpFIBDatabase::RegisterQuery(TpFIBQuery* query) {
  if (std::find(FQueries.begin(), FQueries.end(), query) == FQueries.end())
    FQueries.push_back(query);
}

void TpFIBDatabase::UnregisterQuery(TpFIBQuery* query) {
  std::erase(FQueries, query);
}

// The abort target is cleared first so that AbortConnection cannot reach a handle being dropped.
// The lists are iterated as copies because DropHandle unregisters while the loop runs. With no
// attachment, nothing is ended on the server. Transactions commit, and roll back where the commit
// fails.
void TpFIBDatabase::DropConnection(bool graceful) {
  {
    const std::lock_guard guard(FAbortLock);
    FAbortTarget = nullptr;
  }
  for (TpFIBQuery* query : std::vector<TpFIBQuery*>(FQueries))
    query->DropHandles(graceful && FAttachment);
  for (TpFIBTransaction* transaction : std::vector<TpFIBTransaction*>(FTransactions))
    transaction->DropHandle(graceful && FAttachment, true);
  if (FAttachment) {
    fib_detail::ClearStaleErrno();  // the detach and the release alike may end the attachment
    if (graceful) {
      Status status;
      FAttachment->Handle->detach(&status);
      if (!status.Failed())
        FAttachment->Handle.Release();  // a successful detach releases the interface
    }
    // When the connection was not graceful, or the detach failed, the FbRef releases the interface
    // here.
    FAttachment.reset();
  }
  const std::lock_guard guard(FTimerMutex);
  FTimerArmed = false;
}

// A call can fail after the connection is already gone, so WIN1251 is used when there is no
// attachment. The error is raised as EFIBError only when both the error handler and OnLostConnect
// agree; otherwise EAbort carries the message.
void TpFIBDatabase::RaiseError(TObject* sender, Firebird::IStatus* status) {
  const bool established = FAttachment != nullptr;
  EFIBError error =
      fib_detail::MakeError(status, established ? FAttachment->CharSet : fib_detail::csWin1251);
  const TKindIBError kind = TpFibErrorHandler::KindOf(error, established);
  bool doRaise = fib_detail::NotifyErrorHandler(sender, error, kind);
  if (kind == keLostConnect) {
    bool lostDoRaise = true;
    HandleLostConnection(error, lostDoRaise);
    doRaise = doRaise && lostDoRaise;
  }
  if (doRaise)
    throw error;
  throw EAbort(error.Message());
}

// The drop is not graceful because the server cannot be reached. FLost lets RequireAttachment
// reattach when AutoReconnect is set. The result of WaitRestore is ignored, so a failed wait
// leaves the database closed with FLost set.
void TpFIBDatabase::HandleLostConnection(EFIBError& error, bool& doRaise) {
  DropConnection(false);
  FLost = true;
  TOnLostConnectActions actions = laCloseConnect;
  if (OnLostConnect)
    OnLostConnect(this, error, actions, doRaise);
  if (actions == laWaitRestore)
    WaitRestore();
}

// At least one attempt runs, even with a wait of 0. Each attempt passes the remaining whole
// seconds, at least 1, as connect_timeout: 30000 ms gives 30, 2500 ms gives 2, and 400 ms gives 1.
// Failed statuses are discarded.
bool TpFIBDatabase::WaitRestore() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::max(0, FWaitForRestoreConnect));
  for (;;) {
    const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
    const int timeoutSeconds = static_cast<int>(std::max<long long>(1, remaining.count() / 1000));
    Status status;
    if (std::unique_ptr<Attachment> attachment = TryAttach(status.Vector(), timeoutSeconds)) {
      FAttachment = std::move(attachment);
      FLost = false;
      SetAbortTarget();
      StartIdleTimer();
      return true;
    }
    if (steady_clock::now() >= deadline)
      return false;
    // Pace the attempts while the server comes back.
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(100), duration_cast<milliseconds>(deadline - steady_clock::now())));
  }
}

// Any registered transaction counts as activity, because transactions register only while active.
// Callers hold FLock.
bool TpFIBDatabase::IsIdle() const {
  if (!FTransactions.empty())
    return false;
  return std::none_of(FQueries.begin(), FQueries.end(),
                      [](const TpFIBQuery* query) { return query->IsOpen(); });
}

// The thread is created once and runs until the destructor. A timeout of 0 at connect defers it
// until SetTimeout sets a positive value. The notification makes a waiting loop recompute its due
// time.
void TpFIBDatabase::StartIdleTimer() {
  const std::lock_guard guard(FTimerMutex);
  FLastActivity = std::chrono::steady_clock::now();
  FTimerArmed = true;
  if (FTimeout > 0 && !FTimerThread.joinable())
    FTimerThread = std::thread(&TpFIBDatabase::IdleTimerLoop, this);
  FTimerWake.notify_all();
}

// FTimerMutex is held except while the database is checked. FTimeout is read once per round. With
// a timeout of 60000 and no use, a check runs 60 s after the last activity.
void TpFIBDatabase::IdleTimerLoop() {
  std::unique_lock timerGuard(FTimerMutex);
  while (!FTimerStop) {
    const int timeout = FTimeout;
    if (!FTimerArmed || timeout <= 0) {
      FTimerWake.wait(timerGuard);
      continue;
    }
    const auto due = FLastActivity + std::chrono::milliseconds(timeout);
    if (std::chrono::steady_clock::now() < due) {
      FTimerWake.wait_until(timerGuard, due);
      continue;
    }
    // FTimerMutex must be released before FLock is tried. A thread holding FLock calls Touch and
    // StartIdleTimer, which take FTimerMutex, and DropConnection takes it too.
    timerGuard.unlock();
    {
      // A thread that holds the database's lock is using it: the connection is not idle.
      std::unique_lock databaseGuard(FLock, std::try_to_lock);
      if (databaseGuard.owns_lock() && FAttachment && IsIdle()) {
        DropConnection(true);
        FClosedByTimer = true;
      }
    }
    // Activity is reset whether or not the connection was dropped, so a busy or non-idle
    // connection is checked again only after a full timeout.
    timerGuard.lock();
    FLastActivity = std::chrono::steady_clock::now();
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Flag words ignore any value after '='.
struct TransactionWord {
  const char* Name;
  unsigned char Tag;
  ParamKind Kind;  // String: a table name follows ("lock_read=TABLE"); Integer: a number
};

constexpr TransactionWord kTransactionWords[] = {
    {"consistency", isc_tpb_consistency, ParamKind::Flag},
    {"concurrency", isc_tpb_concurrency, ParamKind::Flag},
    {"shared", isc_tpb_shared, ParamKind::Flag},
    {"protected", isc_tpb_protected, ParamKind::Flag},
    {"exclusive", isc_tpb_exclusive, ParamKind::Flag},
    {"wait", isc_tpb_wait, ParamKind::Flag},
    {"nowait", isc_tpb_nowait, ParamKind::Flag},
    {"read", isc_tpb_read, ParamKind::Flag},
    {"write", isc_tpb_write, ParamKind::Flag},
    {"lock_read", isc_tpb_lock_read, ParamKind::String},
    {"lock_write", isc_tpb_lock_write, ParamKind::String},
    {"ignore_limbo", isc_tpb_ignore_limbo, ParamKind::Flag},
    {"read_committed", isc_tpb_read_committed, ParamKind::Flag},
    {"autocommit", isc_tpb_autocommit, ParamKind::Flag},
    {"rec_version", isc_tpb_rec_version, ParamKind::Flag},
    {"no_rec_version", isc_tpb_no_rec_version, ParamKind::Flag},
    {"restart_requests", isc_tpb_restart_requests, ParamKind::Flag},
    {"no_auto_undo", isc_tpb_no_auto_undo, ParamKind::Flag},
    {"lock_timeout", isc_tpb_lock_timeout, ParamKind::Integer},
};

// Presets replace TRParams entirely; tpbDefault returns nothing, and the caller then reads
// TRParams.
std::vector<std::string> PresetWords(TTPBMode mode) {
  switch (mode) {
    case tpbReadCommitted:
      return {"write", "nowait", "rec_version", "read_committed"};
    case tpbRepeatableRead:
      return {"write", "nowait", "concurrency"};
    case tpbDefault:
      break;
  }
  return {};
}

}  // namespace

TpFIBTransaction::TpFIBTransaction(TComponent* AOwner) : TComponent(AOwner) {}

// Only a live handle is ended, under its database's lock, and with rollback rather than commit.
TpFIBTransaction::~TpFIBTransaction() {
  if (FHandleDatabase != nullptr) {
    const std::lock_guard guard(FHandleDatabase->Lock());
    DropHandle(true, false);
  }
}

// The handle's own database is kept separately in FHandleDatabase, so ending a transaction does
// not depend on this reference.
void TpFIBTransaction::SetDefaultDatabase(TpFIBDatabase* value) {
  if (value == FDefaultDatabase)
    return;
  if (InTransaction())
    throw EFIBClientError("Cannot change the database of an active transaction");
  if (FDefaultDatabase != nullptr)
    FDefaultDatabase->RemoveFreeNotification(this);
  FDefaultDatabase = value;
  if (value != nullptr)
    value->FreeNotification(this);
}

void TpFIBTransaction::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (removing && AComponent == FDefaultDatabase)
    FDefaultDatabase = nullptr;
}

TpFIBDatabase& TpFIBTransaction::RequireDatabase() const {
  if (FDefaultDatabase == nullptr)
    throw EFIBClientError("Database not assigned");
  return *FDefaultDatabase;
}

// Takes the handle database's lock, so it waits while another thread uses that connection.
bool TpFIBTransaction::InTransaction() const {
  if (FHandleDatabase == nullptr)
    return false;
  const std::lock_guard guard(FHandleDatabase->Lock());
  return FHandle != nullptr;
}

// Switching off commits.
void TpFIBTransaction::SetActive(bool value) {
  if (value == InTransaction())
    return;
  if (value)
    StartTransaction();
  else
    Commit();
}

// A line without '=' is a bare word; "lock_timeout=10" inserts the number 10, and "lock_read"
// without a table fails.
std::vector<std::uint8_t> TpFIBTransaction::BuildTPB() const {
  Status status;
  FbRef<Firebird::IXpbBuilder> tpb(
      fib_detail::Util()->getXpbBuilder(&status, Firebird::IXpbBuilder::TPB, nullptr, 0));
  Check(status);
  const TStringList words(FTPBMode == tpbDefault ? FTRParams.Lines() : PresetWords(FTPBMode));
  for (int i = 0; i < words.Count(); ++i) {
    const std::string line = Trim(words[i]);
    if (line.empty())
      continue;
    const std::string name =
        WithoutPrefix(words.Names(i).empty() ? line : words.Names(i), "isc_tpb_");
    const auto* word = std::find_if(
        std::begin(kTransactionWords), std::end(kTransactionWords),
        [&](const TransactionWord& candidate) { return SameText(candidate.Name, name); });
    if (word == std::end(kTransactionWords))
      throw EFIBClientError(Format("Unknown transaction parameter \"%s\"", line));
    const std::string value = Trim(words.ValueFromIndex(i));
    switch (word->Kind) {
      case ParamKind::Flag:
        tpb->insertTag(&status, word->Tag);
        break;
      case ParamKind::String:
        if (value.empty())
          throw EFIBClientError(Format("Transaction parameter \"%s\" needs a table name", line));
        tpb->insertString(&status, word->Tag, value.c_str());
        break;
      case ParamKind::Integer: {
        std::int64_t number = 0;
        if (!TryStrToInt64(value, number))
          throw EFIBClientError(Format("Transaction parameter \"%s\" needs a number", line));
        tpb->insertInt(&status, word->Tag, static_cast<int>(number));
        break;
      }
    }
    Check(status);
  }
  const unsigned length = tpb->getBufferLength(&status);
  const unsigned char* buffer = tpb->getBuffer(&status);
  Check(status);
  return std::vector<std::uint8_t>(buffer, buffer + length);
}

// The lock is held throughout. The block is built before RequireAttachment, so a bad word fails
// without reconnecting. RaiseError never returns, so a failed start stores no handle. An explicit
// start clears the implicit state.
void TpFIBTransaction::StartTransaction() {
  TpFIBDatabase& database = RequireDatabase();
  const std::lock_guard guard(database.Lock());
  if (FHandle != nullptr)
    throw EFIBClientError("Transaction already active");
  const std::vector<std::uint8_t> tpb = BuildTPB();
  TpFIBDatabase::Attachment& attachment = database.RequireAttachment();
  Status status;
  Firebird::ITransaction* handle =
      attachment.Handle->startTransaction(&status, static_cast<unsigned>(tpb.size()), tpb.data());
  if (status.Failed())
    database.RaiseError(this, status.Vector());
  FHandle = handle;
  FHandleDatabase = &database;
  FImplicit = false;
  FImplicitUsers = 0;
  database.RegisterTransaction(this);
}

// Uses FHandleDatabase because the handle belongs to that connection. On failure RaiseError throws
// and the fields stay unchanged here. A retaining call keeps the handle, the registration and the
// implicit count.
void TpFIBTransaction::EndTransaction(bool commit, bool retaining) {
  if (FHandleDatabase == nullptr)
    throw EFIBClientError("Transaction is not active");
  TpFIBDatabase& database = *FHandleDatabase;
  const std::lock_guard guard(database.Lock());
  if (FHandle == nullptr)
    throw EFIBClientError("Transaction is not active");
  database.Touch();
  Status status;
  if (commit && retaining)
    FHandle->commitRetaining(&status);
  else if (retaining)
    FHandle->rollbackRetaining(&status);
  else if (commit)
    FHandle->commit(&status);
  else
    FHandle->rollback(&status);
  if (status.Failed())
    database.RaiseError(this, status.Vector());
  if (retaining)
    return;
  FHandle = nullptr;  // released by the successful commit or rollback
  FHandleDatabase = nullptr;
  FImplicit = false;
  FImplicitUsers = 0;
  database.UnregisterTransaction(this);
}

void TpFIBTransaction::Commit() {
  EndTransaction(true, false);
}

void TpFIBTransaction::Rollback() {
  EndTransaction(false, false);
}

void TpFIBTransaction::CommitRetaining() {
  EndTransaction(true, true);
}

void TpFIBTransaction::RollbackRetaining() {
  EndTransaction(false, true);
}

// Users are counted only for a transaction started here. An explicitly started one keeps FImplicit
// false, so ReleaseImplicit leaves it alone. Two acquiring queries give a count of 2; the second
// release ends the transaction.
void TpFIBTransaction::AcquireImplicit() {
  if (!InTransaction()) {
    StartTransaction();
    FImplicit = true;
  }
  if (FImplicit)
    ++FImplicitUsers;
}

// Does nothing once the handle is gone, for example after the connection was dropped.
void TpFIBTransaction::ReleaseImplicit(bool success) {
  if (!FImplicit || FHandle == nullptr)
    return;
  if (--FImplicitUsers > 0)
    return;
  if (success)
    Commit();
  else
    Rollback();
}

// A successful commit or rollback releases the interface itself. When the server call fails, or
// the drop is not graceful, only the local reference is released. Registration and implicit state
// are cleared even when there was no handle. Callers hold the database's lock.
void TpFIBTransaction::DropHandle(bool graceful, bool commit) {
  if (FHandle != nullptr) {
    bool ended = false;
    if (graceful) {
      Status status;
      if (commit)
        FHandle->commit(&status);
      else
        FHandle->rollback(&status);
      ended = !status.Failed();
      if (!ended && commit) {
        status.Clear();
        FHandle->rollback(&status);
        ended = !status.Failed();
      }
    }
    if (!ended)
      FHandle->release();
    FHandle = nullptr;
  }
  if (FHandleDatabase != nullptr)
    FHandleDatabase->UnregisterTransaction(this);
  FHandleDatabase = nullptr;
  FImplicit = false;
  FImplicitUsers = 0;
}
