/*
 * Builds the query server's data module and connects its components. The constructor creates every
 * component with the module as owner, names it, sets its properties and binds each event to a
 * member handler. One database object with a read transaction and a write transaction feeds two
 * connection pools, each behind its own pooled session. The middleware server listens on two
 * transports and checks every request in kbmMWServerAuthenticate. InitServer has to run after
 * construction and before SetActive(true): it loads the settings, registers both services, derives
 * both transports' request limits from the file service block size and opens the database.
 */
#include "udmKVServer.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "FIBSQLLogger.h"
#include "FIBSQLMonitor.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWDatastoreSequencer.h"
#include "kbmMWFIBConnectionPool.h"
#include "kbmMWFileService.h"
#include "kbmMWInterbaseMetaData.h"
#include "kbmMWLoadBalancer.h"
#include "kbmMWPooledSession.h"
#include "kbmMWServer.h"
#include "kbmMWStatistics.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "kvReportTemplatesService.h"
#include "uKVQueryService.h"

TdmKVServer* dmKVServer = nullptr;

namespace {

// Equality of two secrets in a time that depends only on their lengths, never on where they
// first differ, so that timing tells a caller nothing about how much of a guess was right.
bool SameSecret(std::string_view given, std::string_view expected) {
  // Walks the longer of the two lengths and reads a zero byte past the end of the shorter one, so
  // the loop count does not show which of the two was shorter.
  const std::size_t length = std::max(given.size(), expected.size());
  // A length mismatch alone marks the pair unequal. Without it "ab" and "ab\0" would compare
  // equal, because the missing third byte of "ab" reads as zero.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    // Differing bits are collected with OR and never cleared, and the loop has no early exit. One
    // mismatch anywhere, for example 'a' ^ 'b' = 3, keeps the result nonzero.
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

// Replaces the transaction's whole parameter list with the access word followed by nowait,
// rec_version and read_committed. The constructor passes "write" for transWrite and "read" for
// transReadonly. Clearing first keeps a second call from appending duplicates.
void SetTransactionParams(TpFIBTransaction& transaction, std::string_view access) {
  TStringList& params = transaction.TRParams();
  params.Clear();
  params.Add(std::string(access));
  params.Add("nowait");
  params.Add("rec_version");
  params.Add("read_committed");
  transaction.SetTPBMode(tpbDefault);
}

// Replaces any bindings with exactly one, on all interfaces at the given port. ReadSettings later
// overrides this binding's address and ports through Bindings.at(0), which depends on that single
// entry existing.
void SetServerTransport(TkbmMWTCPIPIndyServerTransport& transport, TkbmMWServer* server, int port,
                        const std::string& streamFormat) {
  transport.SetServer(server);
  transport.Bindings.assign(1, TkbmMWBinding{"0.0.0.0", port, 0, 0});
  transport.StreamFormat = streamFormat;
  transport.VerifyTransfer = true;
  transport.TransportStateOptions.clear();
  transport.StringConversion = mwscFixed;
}

// The read pool and the write pool are set up the same way, with the same metadata and database,
// and differ only in the transaction passed in. Each gets at most 10 connections and a 60 second
// garbage interval.
void SetConnectionPool(TkbmMWFIBConnectionPool& pool, TkbmMWInterbaseMetaData* metaData,
                       TpFIBDatabase* database, TpFIBTransaction* transaction) {
  pool.MaxConnections = 10;
  pool.MinConnections = 0;
  pool.ConnectionInactivityTimeout = 0;
  pool.GarbageInterval = 60;
  pool.SetMetaData(metaData);
  pool.SetDatabase(database);
  pool.SetTransaction(transaction);
}

// Automatic naming is turned off so that the session keeps exactly the name passed in. The read
// pool's session and the write pool's session get different names.
void SetPooledSession(TkbmMWPooledSession& session, TkbmMWFIBConnectionPool* pool,
                      const std::string& sessionName) {
  session.SetConnectionPool(pool);
  session.SetAutoSessionName(false);
  session.SetSessionName(sessionName);
}

}  // namespace

// Every component is created with the module as owner, so nothing here deletes them. The member
// initializers run in the header's declaration order. Only the main transport receives the stream
// format argument.
TdmKVServer::TdmKVServer(TComponent* AOwner, const std::string& MainTransportStreamFormat)
    : TDataModule(AOwner),
      transWrite(new TpFIBTransaction(this)),
      transReadonly(new TpFIBTransaction(this)),
      pFIBDatabase(new TpFIBDatabase(this)),
      FIBSQLMonitor(new TFIBSQLMonitor(this)),
      PoolRead(new TkbmMWFIBConnectionPool(this)),
      PooledSessionRead(new TkbmMWPooledSession(this)),
      kbmMWServer(new TkbmMWServer(this)),
      kbmMWTCPIPIndyServerTransport(new TkbmMWTCPIPIndyServerTransport(this)),
      kbmMWInterbaseMetaData(new TkbmMWInterbaseMetaData(this)),
      seq(new TkbmMWDatastoreSequencer(this)),
      kbmMWBestFitLoadBalancer(new TkbmMWBestFitLoadBalancer(this)),
      kbmMWWinPerfMonStats(new TkbmMWWinPerfMonStats(this)),
      LoadBalancingTransport(new TkbmMWTCPIPIndyServerTransport(this)),
      kbmMWTCPIPIndyClientTransport(new TkbmMWTCPIPIndyClientTransport(this)),
      FIBSQLLogger(new TFIBSQLLogger(this)),
      kbmMWFilePool(new TkbmMWFilePool(this)),
      pFibErrorHandler1(new TpFibErrorHandler(this)),
      kbmMWBinaryStreamFormat1(new TkbmMWBinaryStreamFormat(this)),
      PooledSessionWrite(new TkbmMWPooledSession(this)),
      PoolWrite(new TkbmMWFIBConnectionPool(this)) {
  SetName("dmKVServer");
  transWrite->SetName("transWrite");
  transReadonly->SetName("transReadonly");
  pFIBDatabase->SetName("pFIBDatabase");
  FIBSQLMonitor->SetName("FIBSQLMonitor");
  PoolRead->SetName("PoolRead");
  PooledSessionRead->SetName("PooledSessionRead");
  kbmMWServer->SetName("kbmMWServer");
  kbmMWTCPIPIndyServerTransport->SetName("kbmMWTCPIPIndyServerTransport");
  kbmMWInterbaseMetaData->SetName("kbmMWInterbaseMetaData");
  seq->SetName("seq");
  kbmMWBestFitLoadBalancer->SetName("kbmMWBestFitLoadBalancer");
  kbmMWWinPerfMonStats->SetName("kbmMWWinPerfMonStats");
  LoadBalancingTransport->SetName("LoadBalancingTransport");
  kbmMWTCPIPIndyClientTransport->SetName("kbmMWTCPIPIndyClientTransport");
  FIBSQLLogger->SetName("FIBSQLLogger");
  kbmMWFilePool->SetName("kbmMWFilePool");
  pFibErrorHandler1->SetName("pFibErrorHandler1");
  kbmMWBinaryStreamFormat1->SetName("kbmMWBinaryStreamFormat1");
  PooledSessionWrite->SetName("PooledSessionWrite");
  PoolWrite->SetName("PoolWrite");

  SetTransactionParams(*transWrite, "write");
  transWrite->SetDefaultDatabase(pFIBDatabase);
  SetTransactionParams(*transReadonly, "read");
  transReadonly->SetDefaultDatabase(pFIBDatabase);

  // Auto-reconnect, the wait-for-restore value and the lost-connect handler below, which picks
  // waiting for restore and suppresses the exception, work together. A dropped database link is
  // therefore waited for rather than raised.
  pFIBDatabase->SetAutoReconnect(true);
  TStringList& params = pFIBDatabase->DBParams();
  params.Clear();
  params.Add(std::string("user_name=") + dmKVServer_defaults::DatabaseUserName);
  params.Add(std::string("password=") + dmKVServer_defaults::DatabasePassword);
  params.Add("sql_role_name=NONE");
  params.Add("lc_ctype=WIN1251");
  // Queries default to the read transaction and updates to the write transaction, the same split
  // as PoolRead with transReadonly and PoolWrite with transWrite.
  pFIBDatabase->SetDefaultTransaction(transReadonly);
  pFIBDatabase->SetDefaultUpdateTransaction(transWrite);
  pFIBDatabase->SetSQLDialect(1);
  pFIBDatabase->SetTimeout(0);
  pFIBDatabase->SetLibraryName("fbclient.dll");
  pFIBDatabase->SetSQLLogger(FIBSQLLogger);
  pFIBDatabase->SetWaitForRestoreConnect(5000);
  // Each event lambda captures this and only forwards to the handler of the same name. The module
  // owns the raising components, so they cannot outlive the captured pointer.
  pFIBDatabase->BeforeConnect = [this](TpFIBDatabase* Database, TStringList* LoginParams,
                                       bool& DoConnect) {
    pFIBDatabaseBeforeConnect(Database, LoginParams, DoConnect);
  };
  pFIBDatabase->AfterConnect = [this](TObject* Sender) { pFIBDatabaseAfterConnect(Sender); };
  pFIBDatabase->OnLostConnect = [this](TpFIBDatabase* Database, const Exception& E,
                                       TOnLostConnectActions& Actions, bool& DoRaise) {
    pFIBDatabaseLostConnect(Database, E, Actions, DoRaise);
  };

  // The monitor starts inactive, with the events it would trace already chosen.
  FIBSQLMonitor->SetActive(false);
  FIBSQLMonitor->SetTraceFlags(
      {tfQPrepare, tfQExecute, tfQFetch, tfConnect, tfTransact, tfService, tfMisc});

  SetConnectionPool(*PoolRead, kbmMWInterbaseMetaData, pFIBDatabase, transReadonly);
  SetPooledSession(*PooledSessionRead, PoolRead, "TARNWELL_SESSION");

  // An affinity mask of 1 selects bit 0 only, that is, the first processor.
  kbmMWServer->CPUAffinityMask = 1;
  kbmMWServer->GarbageCollection = true;
  kbmMWServer->GarbageInterval = 60;
  kbmMWServer->EnableDefaultService = false;
  kbmMWServer->ShutdownWait = 60;
  kbmMWServer->SetStatistics(kbmMWWinPerfMonStats);
  kbmMWServer->SetLoadBalancer(kbmMWBestFitLoadBalancer);
  kbmMWServer->EarlyAuthentication = false;
  kbmMWServer->OnServeRequest =
      [this](TObject* Sender, TMemoryStream* InStream, TkbmMWCustomService* Service,
             const TkbmMWClientIdentity& ClientIdent, const TVariantArray& Args) {
        kbmMWServerServeRequest(Sender, InStream, Service, ClientIdent, Args);
      };
  kbmMWServer->OnRequestTimeout = [this](TkbmMWCustomService* Service, bool& Terminate,
                                         bool& DontReTrigger) {
    kbmMWServerRequestTimeout(Service, Terminate, DontReTrigger);
  };
  kbmMWServer->OnAuthenticate = [this](TObject* Sender, const std::string& ServiceName,
                                       const TkbmMWClientIdentity& ClientIdent,
                                       bool& Authenticated) {
    kbmMWServerAuthenticate(Sender, ServiceName, ClientIdent, Authenticated);
  };

  // The main transport listens on port 3005 with the caller's stream format. The load-balancing
  // transport listens on 3000 with ZIPPED. Both serve the same server, and the settings file can
  // change either port.
  SetServerTransport(*kbmMWTCPIPIndyServerTransport, kbmMWServer, 3005, MainTransportStreamFormat);

  // Identifiers are passed through unquoted and in their own case. String literals use single
  // quotes, dates use the day.month.year layout and hours have no leading zero.
  kbmMWInterbaseMetaData->FieldNameQuote = "\"";
  kbmMWInterbaseMetaData->TableNameQuote = "\"";
  kbmMWInterbaseMetaData->FieldNameCase = kbmmwncUnaltered;
  kbmMWInterbaseMetaData->TableNameCase = kbmmwncUnaltered;
  kbmMWInterbaseMetaData->QuoteAllFieldNames = false;
  kbmMWInterbaseMetaData->QuoteTableName = false;
  kbmMWInterbaseMetaData->StringQuote = "'";
  kbmMWInterbaseMetaData->DateLayout = "dd.MM.yyyy";
  kbmMWInterbaseMetaData->TimeLayout = "h:mm:ss";
  kbmMWInterbaseMetaData->DateTimeLayout = "dd.MM.yyyy h:mm:ss";
  kbmMWInterbaseMetaData->TrueValue = "True";
  kbmMWInterbaseMetaData->FalseValue = "False";
  kbmMWInterbaseMetaData->PrependTableName = false;

  // The sequencer draws its connections from the read pool, not from the write pool.
  seq->ConnectionPool = PoolRead;
  seq->ConnectionWaitTimeout = 0;

  // The balancer is attached to the server above but left inactive. Its client transport, set
  // below, points at port 3001 on the local machine.
  kbmMWBestFitLoadBalancer->Active = false;
  kbmMWBestFitLoadBalancer->When = {mwlbwNoService, mwlbwFull};
  kbmMWBestFitLoadBalancer->Transport = kbmMWTCPIPIndyClientTransport;
  kbmMWBestFitLoadBalancer->ServerProbeInterval = 30;
  kbmMWBestFitLoadBalancer->NonConnectableOptions.clear();
  kbmMWBestFitLoadBalancer->AutoDiscoverOptions.clear();

  kbmMWWinPerfMonStats->Groups = {mwsgServer, mwsgServices, mwsgTransports, mwsgConnectionPools,
                                  mwsgDatasetCache};
  kbmMWWinPerfMonStats->Identifier = "MainStatistic";

  SetServerTransport(*LoadBalancingTransport, kbmMWServer, 3000, "ZIPPED");

  kbmMWTCPIPIndyClientTransport->Host = "127.0.0.1";
  kbmMWTCPIPIndyClientTransport->Port = 3001;
  kbmMWTCPIPIndyClientTransport->StreamFormat = "STANDARD";
  kbmMWTCPIPIndyClientTransport->VerifyTransfer = false;
  kbmMWTCPIPIndyClientTransport->MaxRetries = 0;
  kbmMWTCPIPIndyClientTransport->MaxRetriesAlternative = 0;
  kbmMWTCPIPIndyClientTransport->RequestTimeout = 30;
  kbmMWTCPIPIndyClientTransport->MinClientPort = 0;
  kbmMWTCPIPIndyClientTransport->MaxClientPort = 0;
  kbmMWTCPIPIndyClientTransport->ConnectTimeout = 60;
  kbmMWTCPIPIndyClientTransport->StringConversion = mwscFixed;

  FIBSQLLogger->SetApplicationID("Fenwold Server");
  FIBSQLLogger->SetForceSaveLog(false);
  FIBSQLLogger->SetActiveLogging(false);

  // Pooled files older than 60 are collected every 15, and missing directories are created on
  // demand.
  kbmMWFilePool->MaxAge = 60;
  kbmMWFilePool->GarbageInterval = 15;
  kbmMWFilePool->GarbageCollection = true;
  kbmMWFilePool->AutoCreateDirectories = true;

  pFibErrorHandler1->OnFIBErrorEvent = [this](TObject* Sender, EFIBError& ErrorValue,
                                              TKindIBError KindIBError, bool& DoRaise) {
    pFibErrorHandler1FIBErrorEvent(Sender, ErrorValue, KindIBError, DoRaise);
  };

  kbmMWBinaryStreamFormat1->SetVersion("3.10");
  kbmMWBinaryStreamFormat1->sfLargeFields.clear();
  kbmMWBinaryStreamFormat1->sfCalculated.clear();
  kbmMWBinaryStreamFormat1->sfLookup.clear();
  kbmMWBinaryStreamFormat1->LargeFieldSize = 0;
  kbmMWBinaryStreamFormat1->sfDisplayWidth.clear();

  // The write pair is set up last and mirrors the read pair, except that it uses transWrite and
  // its own session name.
  SetConnectionPool(*PoolWrite, kbmMWInterbaseMetaData, pFIBDatabase, transWrite);
  SetPooledSession(*PooledSessionWrite, PoolWrite, "TARNWELL_SESSION_WRITE");
}

TdmKVServer::~TdmKVServer() {
  // Serving stops before any component goes: the owner frees the components last first, and
  // the transports, pools and file pool must not vanish under running requests.
  kbmMWServer->SetActive(false);
  // Clears the global only if it still names this module, so destroying any other instance leaves
  // the program's module reachable.
  if (dmKVServer == this)
    dmKVServer = nullptr;
}

// The order matters. Reading before writing leaves the file holding every value in force,
// including defaults for keys it lacked. The file service setup and the transport limits then use
// the FileServiceRootPath and FileServiceBlockSize that ReadSettings has just set.
void TdmKVServer::InitServer() {
  ReadSettings();
  WriteSettings();
  sd = kbmMWServer->RegisterServiceByName<TpmQueryService>("VORMEX_QUERYSERVICE", false);
  // The registration result is converted to the file-service definition type so that its root
  // folder, block size and storage attributes can be set.
  sdReportTemplates = As<TkbmMWFileServiceDefinition>(
      kbmMWServer->RegisterServiceByName<TbmReportTemplateService>("VORMEX_FILESERVICE", false));
  sdReportTemplates->RootPath = FileServiceRootPath;
  sdReportTemplates->SetBlockSize(FileServiceBlockSize);
  sdReportTemplates->ListAttributesOptional = false;
  sdReportTemplates->StorageAttributes = 32;
  // Uploads that an earlier run left unfinished can never be completed.
  kbmMWFilePool->RemoveLeftovers(sdReportTemplates->RootPath);
  // No request is larger than a stored block of the file service and its texts.
  const std::uint32_t requestSize = kbmMWRequestSizeForBlock(sdReportTemplates->BlockSize());
  // Both listening transports get the same limit. Because it is derived from the configured block
  // size, changing FileServiceBlockSize in the settings file changes what either port accepts.
  kbmMWTCPIPIndyServerTransport->MaxRequestSize = requestSize;
  LoadBalancingTransport->MaxRequestSize = requestSize;
  // The database is opened last, after all setup that needs only settings, and only if it is not
  // already connected.
  if (!pFIBDatabase->Connected())
    pFIBDatabase->Open();
}

bool TdmKVServer::IsFileServiceToken(const std::string& Token) const {
  // An empty setting names no token: it must not let every caller without one in.
  return !FileServiceToken.empty() && SameSecret(Token, FileServiceToken);
}

bool TdmKVServer::Active() const {
  return kbmMWServer->Active();
}

void TdmKVServer::SetActive(bool Value) {
  if (Value == kbmMWServer->Active())
    return;
  kbmMWServer->SetActive(Value);
}

void TdmKVServer::kbmMWServerServeRequest(TObject* /*Sender*/, TMemoryStream* /*InStream*/,
                                          TkbmMWCustomService* /*Service*/,
                                          const TkbmMWClientIdentity& /*ClientIdent*/,
                                          const TVariantArray& /*Args*/) {}

void TdmKVServer::kbmMWServerRequestTimeout(TkbmMWCustomService* /*Service*/, bool& Terminate,
                                            bool& /*DontReTrigger*/) {
  // A request is never cut off, however long it runs.
  Terminate = false;
}

void TdmKVServer::pFIBDatabaseBeforeConnect(TpFIBDatabase* Database, TStringList* /*LoginParams*/,
                                            bool& /*DoConnect*/) {
  // The credentials come from the connection parameters alone; a server shows no login dialog.
  Database->SetUseLoginPrompt(false);
}

void TdmKVServer::pFIBDatabaseAfterConnect(TObject* Sender) {
  // Another class of sender raises the invalid-conversion error.
  if (auto* database = As<TpFIBDatabase>(Sender))
    database->SetUseLoginPrompt(false);
}

void TdmKVServer::pFIBDatabaseLostConnect(TpFIBDatabase* /*Database*/, const Exception& /*E*/,
                                          TOnLostConnectActions& Actions, bool& DoRaise) {
  // Wait for the database to come back and reattach, without raising.
  Actions = laWaitRestore;
  DoRaise = false;
}

void TdmKVServer::pFibErrorHandler1FIBErrorEvent(TObject* /*Sender*/, EFIBError& /*ErrorValue*/,
                                                 TKindIBError KindIBError, bool& DoRaise) {
  // Only lost-connection errors are kept from raising. Every other kind keeps the DoRaise value
  // the handler received.
  if (KindIBError == keLostConnect)
    DoRaise = false;
}

void TdmKVServer::kbmMWServerAuthenticate(TObject* /*Sender*/, const std::string& /*ServiceName*/,
                                          const TkbmMWClientIdentity& ClientIdent,
                                          bool& Authenticated) {
  // Both comparisons always run, so the time taken does not tell which of the two was wrong.
  const bool userNameMatches = SameSecret(ClientIdent.Username, FAuthUserName);
  const bool passwordMatches = SameSecret(ClientIdent.Password, FAuthPassword);
  // Both values must match in full. Because SameSecret also compares lengths, a given password
  // "ab" fails against an expected "abc".
  Authenticated = userNameMatches && passwordMatches;
}
