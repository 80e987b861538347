// The middleware server: registered services with their instance pools, the transports that
// bring requests in, garbage collection of idle instances and request time-outs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "Variants.h"
#include "kbmMWCustomService.h"
#include "kbmMWGlobal.h"
#include "kbmMWLoginGuard.h"
#include "kbmMWMessage.h"

class TkbmMWServer;
class TkbmMWWinPerfMonStats;
class TkbmMWBestFitLoadBalancer;

// A service class as the server registers it: its class-level description, and how to create
// an instance and a definition.
struct TkbmMWServiceClass {
  std::string PrefServiceName;
  std::string Version;
  std::string DescriptionAbstract;
  TkbmMWServiceFlags Flags;
  std::function<std::unique_ptr<TkbmMWCustomService>()> Create;
  std::function<std::unique_ptr<TkbmMWServiceDefinition>()> CreateDefinition;
};

// The class reference of a service class T (a TkbmMWCustomService descendant).
template <class T>
TkbmMWServiceClass kbmMWServiceClass() {
  return TkbmMWServiceClass{T::GetPrefServiceName(),
                            T::GetVersion(),
                            T::GetDescriptionAbstract(),
                            T::GetFlags(),
                            [] { return std::unique_ptr<TkbmMWCustomService>(new T(nullptr)); },
                            [] { return T::CreateDefinition(); }};
}

// One registered service: its name, version, flags and pool of instances. Owned by the server.
class TkbmMWServiceDefinition : public TObject {
 public:
  TkbmMWServiceDefinition();
  ~TkbmMWServiceDefinition() override;

  const std::string& ServiceName() const { return FServiceName; }
  const std::string& ServiceVersion() const { return FServiceVersion; }
  const std::string& DescriptionAbstract() const { return FDescriptionAbstract; }
  const TkbmMWServiceFlags& Flags() const { return FFlags; }
  bool IsDefault() const { return FIsDefault; }

  // Seconds a request may run before OnRequestTimeout is raised; 0: no time-out.
  int RequestTimeout() const;
  void SetRequestTimeout(int seconds);

  // Instances alive (busy and idle); for monitoring and tests.
  int InstanceCount() const;

 private:
  friend class TkbmMWServer;
  struct Slot;

  std::string FServiceName;
  std::string FServiceVersion;
  std::string FDescriptionAbstract;
  TkbmMWServiceFlags FFlags;
  bool FIsDefault = false;
  TkbmMWServiceClass FClass;
  TkbmMWServer* FServer = nullptr;
  // Guarded by the server's FLock: the instance pool and the time-out.
  std::vector<std::unique_ptr<Slot>> FInstances;
  int FRequestTimeout = 0;
};

// Base of the server transports: brings requests to its server and takes the answers back.
class TkbmMWCustomServerTransport : public TComponent {
 public:
  explicit TkbmMWCustomServerTransport(TComponent* AOwner);
  ~TkbmMWCustomServerTransport() override;

  TkbmMWServer* Server() const { return FServer; }
  void SetServer(TkbmMWServer* server);

  // Starts and stops serving; called by the server when it becomes active or inactive.
  virtual void Listen() = 0;
  // Stops accepting at once: new connections are refused from then on. Close does it as well.
  virtual void StopListening() {}
  // Stops accepting, lets running requests end for at most shutdownWait, then closes every
  // connection and waits for its thread.
  virtual void Close(std::chrono::seconds shutdownWait) = 0;
  virtual bool Listening() const = 0;
  // Text that names the transport's endpoint, used for the server's identifier.
  virtual std::string EndpointText() const = 0;

 private:
  TkbmMWServer* FServer = nullptr;
};

using TkbmMWOnServeRequest =
    std::function<void(TObject* Sender, TMemoryStream* InStream, TkbmMWCustomService* Service,
                       const TkbmMWClientIdentity& ClientIdent, const TVariantArray& Args)>;
using TkbmMWOnRequestTimeout =
    std::function<void(TkbmMWCustomService* Service, bool& Terminate, bool& DontReTrigger)>;
// Consulted for every request before it reaches a service; Authenticated False refuses it
// with "Not authenticated".
using TkbmMWOnServerAuthenticate =
    std::function<void(TObject* Sender, const std::string& ServiceName,
                       const TkbmMWClientIdentity& ClientIdent, bool& Authenticated)>;
// How the host thread waits while the server stops: it returns once stopped() answers true.
// The stop's waiting part runs on a thread of its own meanwhile.
using TkbmMWStopWaitEvent = std::function<void(const std::function<bool()>& stopped)>;

// Where the request being served on this thread came from: the connection it came in on and its
// peer address. Set by TkbmMWServer::ProcessRequestMessage while the request runs; outside of it
// (a request served in-process) Connection is 0 and Address empty.
struct TkbmMWRequestOrigin {
  std::uint64_t Connection = 0;
  std::string Address;
};
const TkbmMWRequestOrigin& kbmMWCurrentOrigin();

// A number for a new connection, never given twice while the process runs.
std::uint64_t kbmMWNewConnectionId();

// Listeners to the end of connections, whatever server the connections came to: each is told
// the connection's number once its transport reports the end to its server (what a service kept
// for the connection can go).
class TkbmMWConnectionEnds {
 public:
  using Listener = std::function<void(std::uint64_t connection)>;
  static TkbmMWConnectionEnds& Instance();
  int Add(Listener listener);
  // Once it returns, the listener is no longer running and is never called again.
  void Remove(int handle);
  void Tell(std::uint64_t connection);

 private:
  // FLock guards FListeners and FNext and is held while listeners run, so that Remove waits for
  // a call in progress; transports' connection threads tell, listeners' owners add and remove.
  std::mutex FLock;
  std::map<int, Listener> FListeners;
  int FNext = 0;
};

class TkbmMWServer : public TComponent {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TkbmMWServer(TComponent* AOwner);
  ~TkbmMWServer() override;

  // Registers a service class under a name with the class's version. A second registration of
  // the same name and version raises "... is already registered".
  TkbmMWServiceDefinition* RegisterServiceByName(const std::string& name,
                                                 const TkbmMWServiceClass& serviceClass,
                                                 bool isDefault);
  template <class T>
  TkbmMWServiceDefinition* RegisterServiceByName(const std::string& name, bool isDefault) {
    return RegisterServiceByName(name, kbmMWServiceClass<T>(), isDefault);
  }
  // The definition serving a name and version (an empty version: any), or nullptr.
  TkbmMWServiceDefinition* FindServiceDefinition(const std::string& name,
                                                 const std::string& version) const;

  bool Active() const;
  // True starts serving. False stops listening on every transport at once, then lets running
  // requests of all transports end together (for at most ShutdownWait in all) and becomes
  // inactive. With OnStopWait set, the host
  // thread spends that wait in OnStopWait; setting Active again meanwhile raises.
  void SetActive(bool value);

  std::uint64_t CPUAffinityMask = 0;  // 0: leave the process's affinity alone
  bool GarbageCollection = true;
  int GarbageInterval = 60;  // seconds
  int ShutdownWait = 60;     // seconds
  bool EnableDefaultService = false;
  bool EarlyAuthentication = false;

  const std::string& UniqueIdentifier() const { return FUniqueIdentifier; }
  void SetUniqueIdentifier(std::string value) { FUniqueIdentifier = std::move(value); }
  // UniqueIdentifier, or when it is empty one derived from the first transport.
  std::string EffectiveIdentifier() const;

  TkbmMWWinPerfMonStats* Statistics() const { return FStatistics; }
  void SetStatistics(TkbmMWWinPerfMonStats* value);
  TkbmMWBestFitLoadBalancer* LoadBalancer() const { return FLoadBalancer; }
  void SetLoadBalancer(TkbmMWBestFitLoadBalancer* value);

  TkbmMWOnServeRequest OnServeRequest;
  TkbmMWOnRequestTimeout OnRequestTimeout;
  TkbmMWOnServerAuthenticate OnAuthenticate;
  // Unset: the host thread blocks while running requests end.
  TkbmMWStopWaitEvent OnStopWait;
  // Where the server reports failed logins (a summary per peer address). Unset: standard error.
  TkbmMWLogEvent OnLog;

  // Failed logins per peer address and the delays they earn.
  TkbmMWLoginGuard& LoginGuard() { return FLoginGuard; }

  // Clock of the request time-outs; tests replace it.
  Clock Now = [] { return std::chrono::steady_clock::now(); };

  // Serves one request message that arrived on a transport's connection from the peer address
  // and returns the answer message, its result stream as the body. Malformed message bytes raise
  // EkbmMWProtocolError. A refused login, and a request that a service refuses for its caller's
  // identity (EkbmMWIdentityRefused), is counted against the peer address; after a few, its
  // answer comes late (TkbmMWLoginGuard). Decoding reserves what the request decodes to through
  // the reservation, when one is given, and lets what it raises pass.
  TkbmMWMessagePieces ProcessRequestMessage(TkbmMWCustomServerTransport* transport, TBytes message,
                                            const std::string& peerAddress = {},
                                            std::uint64_t connection = 0,
                                            TkbmMWMemoryReservation* reservation = nullptr);
  // Called by a transport once a connection (numbered by kbmMWNewConnectionId) has ended and
  // will bring no further request: the listeners of TkbmMWConnectionEnds hear of it.
  void ConnectionEnded(std::uint64_t connection);
  // Serves a decoded request; every failure of the request becomes an error answer.
  TkbmMWAnswer ProcessRequest(TkbmMWCustomServerTransport* transport, const TkbmMWRequest& request,
                              TMemoryStream& inStream);

  // One garbage collection pass: frees instances that stayed idle since the previous pass and
  // raises OnRequestTimeout for requests that ran past their time-out. The collection thread
  // runs it every GarbageInterval seconds.
  void CollectGarbage();

  const std::vector<TkbmMWCustomServerTransport*>& Transports() const { return FTransports; }
  void Notification(TComponent* AComponent, bool removing) override;

 private:
  friend class TkbmMWCustomServerTransport;
  friend class TkbmMWServiceDefinition;
  struct Lease;
  void AddTransport(TkbmMWCustomServerTransport* transport);
  void RemoveTransport(TkbmMWCustomServerTransport* transport);
  void Start();
  void Stop();
  // Stop's waiting part: the transports close once their requests ended, the collection ends.
  void FinishStop();
  // Closes every transport at once and waits for all of them.
  void CloseTransportsTogether();
  // FinishStop on a thread of its own while the host thread is in OnStopWait.
  void FinishStopWhileHostWaits();
  void GarbageLoop();
  TkbmMWServiceDefinition* ResolveDefinition(const TkbmMWRequest& request) const;
  // ProcessRequest; refused tells whether the request was refused for its identity, and
  // refusedOperation what a service refused (empty for the login itself).
  TkbmMWAnswer Serve(const TkbmMWRequest& request, TMemoryStream& inStream, bool& refused,
                     std::string& refusedOperation);
  // Records a refused login or operation and waits out its delay (cut short when the server
  // stops).
  void DelayFailedLogin(const std::string& peerAddress, const std::string& operation);
  void Log(const std::string& text) const;
  Variant RunRequest(TkbmMWServiceDefinition* definition, const TkbmMWRequest& request,
                     TMemoryStream& inStream, TMemoryStream& resultStream);

  // Host thread only (the one that owns the component): activity, transports, settings. While
  // FStopping, FinishStop's thread uses the transports and the collection thread; the host
  // thread waits for it and touches neither.
  bool FActive = false;
  bool FStopping = false;
  std::vector<TkbmMWCustomServerTransport*> FTransports;
  std::string FUniqueIdentifier;
  TkbmMWWinPerfMonStats* FStatistics = nullptr;
  TkbmMWBestFitLoadBalancer* FLoadBalancer = nullptr;

  // FLock guards the definitions and every definition's instance pool; request threads, the
  // collection thread and the host thread take it. User events are never raised under it.
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TkbmMWServiceDefinition>> FDefinitions;

  TkbmMWLoginGuard FLoginGuard;
  // FEndingLock guards FEnding, set while the server stops: delayed answers stop waiting.
  std::mutex FEndingLock;
  std::condition_variable FEndingWake;
  bool FEnding = false;

  // The collection thread; FGarbageLock guards FStopGarbage.
  std::thread FGarbageThread;
  std::mutex FGarbageLock;
  std::condition_variable FGarbageWake;
  bool FStopGarbage = false;
};

// Restricts every thread of the process to the processors of mask (bit n: processor n).
void kbmMWSetProcessAffinity(std::uint64_t mask);
// Lets the process keep freed memory of the sizes that requests and answers take, so that the
// next request reuses it instead of faulting fresh pages in.
void kbmMWKeepFreedMemoryForNextRequests();
