// The server data module: every component of the query server, its one-time preparation
// (InitServer) and the switch that starts and stops serving (Active). Both server programs
// create exactly one and use it through those two members only.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "FIB.h"
#include "Variants.h"
#include "kbmMWMessage.h"
#include "pFIBDatabase.h"
#include "pFibErrorHandler.h"

class TFIBSQLMonitor;
class TFIBSQLLogger;
class TkbmMWFIBConnectionPool;
class TkbmMWPooledSession;
class TkbmMWServer;
class TkbmMWCustomService;
class TkbmMWTCPIPIndyServerTransport;
class TkbmMWTCPIPIndyClientTransport;
class TkbmMWInterbaseMetaData;
class TkbmMWDatastoreSequencer;
class TkbmMWBestFitLoadBalancer;
class TkbmMWWinPerfMonStats;
class TkbmMWFilePool;
class TkbmMWBinaryStreamFormat;
class TkbmMWServiceDefinition;
class TkbmMWFileServiceDefinition;

// Values the module starts with where the settings file supplies none. They live here once; the
// settings file "Tarnwell.ini" carries the values in force.
namespace dmKVServer_defaults {
// The database account of the module's own connection and of both pools ("ConnectionParams").
inline constexpr const char* DatabaseUserName = "SYSDBA";
inline constexpr const char* DatabasePassword = "plumtower";
// The one account whose requests the server serves (section "Authentication").
inline constexpr const char* AuthUserName = "_resources_";
inline constexpr const char* AuthPassword = "946";
}  // namespace dmKVServer_defaults

class TdmKVServer : public TDataModule {
 public:
  // MainTransportStreamFormat is the stream format of the main transport: "ZIPPED" in the
  // desktop program, "STANDARD" in the service program. Everything else is the same in both.
  TdmKVServer(TComponent* AOwner, const std::string& MainTransportStreamFormat);
  ~TdmKVServer() override;

  // Components, in declaration order. The module owns them; they live as long as it does.
  TpFIBTransaction* transWrite;
  TpFIBTransaction* transReadonly;
  TpFIBDatabase* pFIBDatabase;
  TFIBSQLMonitor* FIBSQLMonitor;
  TkbmMWFIBConnectionPool* PoolRead;
  TkbmMWPooledSession* PooledSessionRead;
  TkbmMWServer* kbmMWServer;
  TkbmMWTCPIPIndyServerTransport* kbmMWTCPIPIndyServerTransport;
  TkbmMWInterbaseMetaData* kbmMWInterbaseMetaData;
  TkbmMWDatastoreSequencer* seq;
  TkbmMWBestFitLoadBalancer* kbmMWBestFitLoadBalancer;
  TkbmMWWinPerfMonStats* kbmMWWinPerfMonStats;
  TkbmMWTCPIPIndyServerTransport* LoadBalancingTransport;
  TkbmMWTCPIPIndyClientTransport* kbmMWTCPIPIndyClientTransport;
  TFIBSQLLogger* FIBSQLLogger;
  TkbmMWFilePool* kbmMWFilePool;
  TpFibErrorHandler* pFibErrorHandler1;
  TkbmMWBinaryStreamFormat* kbmMWBinaryStreamFormat1;
  TkbmMWPooledSession* PooledSessionWrite;
  TkbmMWFIBConnectionPool* PoolWrite;

  // Event handlers, bound to their components by the constructor. They run on the threads
  // that raise the events and touch nothing but their parameters.
  void kbmMWServerServeRequest(TObject* Sender, TMemoryStream* InStream,
                               TkbmMWCustomService* Service,
                               const TkbmMWClientIdentity& ClientIdent, const TVariantArray& Args);
  void kbmMWServerRequestTimeout(TkbmMWCustomService* Service, bool& Terminate,
                                 bool& DontReTrigger);
  void pFIBDatabaseBeforeConnect(TpFIBDatabase* Database, TStringList* LoginParams,
                                 bool& DoConnect);
  void pFIBDatabaseAfterConnect(TObject* Sender);
  void pFIBDatabaseLostConnect(TpFIBDatabase* Database, const Exception& E,
                               TOnLostConnectActions& Actions, bool& DoRaise);
  void pFibErrorHandler1FIBErrorEvent(TObject* Sender, EFIBError& ErrorValue,
                                      TKindIBError KindIBError, bool& DoRaise);

  // Prepares the server once per program run: settings file read and written back, both
  // services registered, the file service set up, the database opened. A failing step ends
  // it; what the earlier steps did stays done.
  void InitServer();

  // True while the middleware server serves, that is while both transports listen.
  bool Active() const;
  // True starts serving on both transports, False stops both; services and database stay.
  // Writing the value in force does nothing.
  void SetActive(bool Value);

  // The settings file "Tarnwell.ini" beside the program into the components and fields, and
  // the values in force back into it (udmKVServerSettings.cpp).
  void ReadSettings();
  void WriteSettings();

  // Root folder and transfer block size of the report template file service.
  std::string FileServiceRootPath;
  std::int32_t FileServiceBlockSize = 0;
  // The token to which the report template file service grants reading and writing (section
  // "Authentication" of the settings file).
  std::string FileServiceToken = "629";
  // Whether the token is FileServiceToken: the whole text, exactly, compared in constant time.
  // An empty FileServiceToken matches no token.
  bool IsFileServiceToken(const std::string& Token) const;
  // Definitions of the two registered services; nil until InitServer registers them. The
  // middleware server owns them.
  TkbmMWServiceDefinition* sd = nullptr;
  TkbmMWFileServiceDefinition* sdReportTemplates = nullptr;

 private:
  // The middleware server's check of every request before it reaches a service: the request's
  // user name and password must be those of the configured account.
  void kbmMWServerAuthenticate(TObject* Sender, const std::string& ServiceName,
                               const TkbmMWClientIdentity& ClientIdent, bool& Authenticated);

  // Read from and written back to the settings file; nothing else uses them.
  std::int32_t FCollectServiceInterval = 0;
  std::int32_t FMaxServiceInstances = 0;
  // The account every request must carry (section "Authentication" of the settings file, keys
  // "UserName" and "Password"). Set on the host thread before serving starts and only read
  // while serving; compared in constant time and never logged.
  std::string FAuthUserName = dmKVServer_defaults::AuthUserName;
  std::string FAuthPassword = dmKVServer_defaults::AuthPassword;
};

// The program's one data module: the host program sets it when it creates the module; it is
// cleared when that module goes.
extern TdmKVServer* dmKVServer;
