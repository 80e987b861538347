#include "kbmMWServer.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "kbmMWLoadBalancer.h"
#include "kbmMWStatistics.h"

// One instance of a service and its state in the pool.
struct TkbmMWServiceDefinition::Slot {
  std::unique_ptr<TkbmMWCustomService> Service;
  bool Busy = false;
  bool SeenIdle = false;  // idle at the last collection pass: freed at the next one if still so
  std::chrono::steady_clock::time_point Started;
  bool DontReTrigger = false;
  bool Terminated = false;  // OnRequestTimeout asked to cut the running request off
};

TkbmMWServiceDefinition::TkbmMWServiceDefinition() = default;
TkbmMWServiceDefinition::~TkbmMWServiceDefinition() = default;

int TkbmMWServiceDefinition::RequestTimeout() const {
  if (FServer == nullptr)
    return FRequestTimeout;
  std::lock_guard lock(FServer->FLock);
  return FRequestTimeout;
}

void TkbmMWServiceDefinition::SetRequestTimeout(int seconds) {
  if (FServer == nullptr) {
    FRequestTimeout = seconds;
    return;
  }
  std::lock_guard lock(FServer->FLock);
  FRequestTimeout = seconds;
}

int TkbmMWServiceDefinition::InstanceCount() const {
  std::lock_guard lock(FServer->FLock);
  return static_cast<int>(FInstances.size());
}

TkbmMWCustomServerTransport::TkbmMWCustomServerTransport(TComponent* AOwner) : TComponent(AOwner) {}

TkbmMWCustomServerTransport::~TkbmMWCustomServerTransport() {
  SetServer(nullptr);
}

void TkbmMWCustomServerTransport::SetServer(TkbmMWServer* server) {
  if (server == FServer)
    return;
  if (FServer != nullptr)
    FServer->RemoveTransport(this);
  FServer = server;
  if (FServer != nullptr)
    FServer->AddTransport(this);
}

// A busy instance taken from a definition's pool for one request; gives it back (or frees it,
// when its request was cut off) on destruction.
struct TkbmMWServer::Lease {
  TkbmMWServer& Server;
  TkbmMWServiceDefinition::Slot* Slot;

  ~Lease() {
    std::unique_ptr<TkbmMWCustomService> discarded;
    std::lock_guard lock(Server.FLock);
    Slot->Service->SetResultStream(nullptr);
    Slot->Busy = false;
    Slot->SeenIdle = false;
    if (Slot->Terminated) {
      auto& pool = Slot->Service->Definition()->FInstances;
      const auto it =
          std::find_if(pool.begin(), pool.end(), [this](const auto& s) { return s.get() == Slot; });
      discarded = std::move(Slot->Service);
      pool.erase(it);
    }
  }
};

TkbmMWServer::TkbmMWServer(TComponent* AOwner) : TComponent(AOwner) {}

TkbmMWServer::~TkbmMWServer() {
  SetActive(false);
  for (auto* transport : std::vector(FTransports))
    transport->SetServer(nullptr);
  SetStatistics(nullptr);
  SetLoadBalancer(nullptr);
}

TkbmMWServiceDefinition* TkbmMWServer::RegisterServiceByName(const std::string& name,
                                                             const TkbmMWServiceClass& serviceClass,
                                                             bool isDefault) {
  const std::string serviceName = name.empty() ? serviceClass.PrefServiceName : name;
  std::lock_guard lock(FLock);
  for (const auto& d : FDefinitions)
    if (SameText(d->FServiceName, serviceName) && d->FServiceVersion == serviceClass.Version)
      throw EkbmMWException(
          Format("Service %s version %s is already registered", serviceName, serviceClass.Version));
  auto definition = serviceClass.CreateDefinition ? serviceClass.CreateDefinition()
                                                  : std::make_unique<TkbmMWServiceDefinition>();
  definition->FServiceName = serviceName;
  definition->FServiceVersion = serviceClass.Version;
  definition->FDescriptionAbstract = serviceClass.DescriptionAbstract;
  definition->FFlags = serviceClass.Flags;
  definition->FIsDefault = isDefault;
  definition->FClass = serviceClass;
  definition->FServer = this;
  FDefinitions.push_back(std::move(definition));
  return FDefinitions.back().get();
}

TkbmMWServiceDefinition* TkbmMWServer::FindServiceDefinition(const std::string& name,
                                                             const std::string& version) const {
  std::lock_guard lock(FLock);
  for (const auto& d : FDefinitions)
    if (SameText(d->FServiceName, name) && (version.empty() || d->FServiceVersion == version))
      return d.get();
  return nullptr;
}

TkbmMWServiceDefinition* TkbmMWServer::ResolveDefinition(const TkbmMWRequest& request) const {
  if (auto* definition = FindServiceDefinition(request.Service, request.ServiceVersion))
    return definition;
  if (!EnableDefaultService)
    return nullptr;
  std::lock_guard lock(FLock);
  for (const auto& d : FDefinitions)
    if (d->FIsDefault)
      return d.get();
  return nullptr;
}

bool TkbmMWServer::Active() const {
  return FActive;
}

void TkbmMWServer::SetActive(bool value) {
  if (FStopping)
    throw EkbmMWException("The server is stopping");
  if (value == FActive)
    return;
  if (value)
    Start();
  else
    Stop();
}

void TkbmMWServer::Start() {
  {
    std::lock_guard lock(FEndingLock);
    FEnding = false;
  }
  if (FStatistics != nullptr)
    FStatistics->Register();
  if (CPUAffinityMask != 0)
    kbmMWSetProcessAffinity(CPUAffinityMask);
  kbmMWKeepFreedMemoryForNextRequests();
  if (GarbageCollection) {
    {
      std::lock_guard lock(FGarbageLock);
      FStopGarbage = false;
    }
    FGarbageThread = std::thread([this] { GarbageLoop(); });
  }
  FActive = true;
  try {
    for (auto* transport : FTransports)
      transport->Listen();
  } catch (...) {
    Stop();
    throw;
  }
}

void TkbmMWServer::Stop() {
  {
    std::lock_guard lock(FEndingLock);
    FEnding = true;
  }
  FEndingWake.notify_all();
  for (auto* transport : FTransports)
    transport->StopListening();
  struct StoppingScope {
    bool& Flag;
    explicit StoppingScope(bool& flag) : Flag(flag) { Flag = true; }
    ~StoppingScope() { Flag = false; }
  } stopping(FStopping);
  if (OnStopWait)
    FinishStopWhileHostWaits();
  else
    FinishStop();
  FActive = false;
}

void TkbmMWServer::FinishStopWhileHostWaits() {
  std::atomic<bool> finished = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      FinishStop();
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
  });
  try {
    OnStopWait([&] { return finished.load(); });
  } catch (...) {
    worker.join();
    throw;
  }
  worker.join();
  if (failure)
    std::rethrow_exception(failure);
}

void TkbmMWServer::FinishStop() {
  CloseTransportsTogether();
  if (FGarbageThread.joinable()) {
    {
      std::lock_guard lock(FGarbageLock);
      FStopGarbage = true;
    }
    FGarbageWake.notify_all();
    FGarbageThread.join();
  }
}

void TkbmMWServer::CloseTransportsTogether() {
  // Each transport waits for its own requests on a thread of its own, so that the stop takes
  // ShutdownWait in all, not once per transport.
  const std::chrono::seconds wait(std::max(0, ShutdownWait));
  std::vector<std::exception_ptr> failures(FTransports.size());
  const auto close = [this, wait, &failures](std::size_t i) {
    try {
      FTransports[i]->Close(wait);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> closers;
  // Closed on this thread: the first transport, and any for which no thread could be made.
  std::vector<std::size_t> here;
  for (std::size_t i = 0; i < FTransports.size(); ++i) {
    if (i > 0) {
      try {
        closers.emplace_back(close, i);
        continue;
      } catch (const std::system_error&) {
      }
    }
    here.push_back(i);
  }
  for (const std::size_t i : here)
    close(i);
  for (auto& closer : closers)
    closer.join();
  for (const auto& failure : failures)
    if (failure)
      std::rethrow_exception(failure);
}

void TkbmMWServer::GarbageLoop() {
  std::unique_lock lock(FGarbageLock);
  const auto interval = std::chrono::seconds(std::max(1, GarbageInterval));
  while (!FGarbageWake.wait_for(lock, interval, [this] { return FStopGarbage; })) {
    lock.unlock();
    CollectGarbage();
    lock.lock();
  }
}

void TkbmMWServer::CollectGarbage() {
  struct Overdue {
    TkbmMWServiceDefinition::Slot* Slot;
    TkbmMWCustomService* Service;
  };
  std::vector<std::unique_ptr<TkbmMWCustomService>> freed;
  std::vector<Overdue> overdue;
  const auto now = Now();
  {
    std::lock_guard lock(FLock);
    for (auto& definition : FDefinitions) {
      auto& pool = definition->FInstances;
      for (auto it = pool.begin(); it != pool.end();) {
        auto& slot = **it;
        if (!slot.Busy && slot.SeenIdle && !definition->FFlags.contains(mwsfPersistent)) {
          freed.push_back(std::move(slot.Service));
          it = pool.erase(it);
          continue;
        }
        if (!slot.Busy)
          slot.SeenIdle = true;
        else if (definition->FRequestTimeout > 0 && !slot.DontReTrigger && !slot.Terminated &&
                 now - slot.Started >= std::chrono::seconds(definition->FRequestTimeout))
          overdue.push_back({&slot, slot.Service.get()});
        ++it;
      }
    }
  }
  freed.clear();  // instances are freed outside the lock
  // A busy slot stays in its pool until its request ends, and only the request's own lease
  // releases it, so the overdue slots stay valid while the events run.
  for (const auto& o : overdue) {
    bool terminate = true;
    bool dontReTrigger = false;
    if (OnRequestTimeout)
      OnRequestTimeout(o.Service, terminate, dontReTrigger);
    std::lock_guard lock(FLock);
    o.Slot->DontReTrigger = dontReTrigger;
    o.Slot->Terminated = terminate;
  }
}

namespace {

thread_local TkbmMWRequestOrigin currentOrigin;

// Sets the thread's request origin for one request.
class OriginScope {
 public:
  OriginScope(std::uint64_t connection, const std::string& address) {
    currentOrigin = TkbmMWRequestOrigin{connection, address};
  }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;
  ~OriginScope() { currentOrigin = TkbmMWRequestOrigin{}; }
};

}  // namespace

const TkbmMWRequestOrigin& kbmMWCurrentOrigin() {
  return currentOrigin;
}

std::uint64_t kbmMWNewConnectionId() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

TkbmMWConnectionEnds& TkbmMWConnectionEnds::Instance() {
  // Never destroyed: a program that ends through exit() while connection threads still run
  // must not leave them a destroyed registry.
  static auto* const instance = new TkbmMWConnectionEnds;
  return *instance;
}

int TkbmMWConnectionEnds::Add(Listener listener) {
  std::lock_guard lock(FLock);
  FListeners.emplace(++FNext, std::move(listener));
  return FNext;
}

void TkbmMWConnectionEnds::Remove(int handle) {
  std::lock_guard lock(FLock);
  FListeners.erase(handle);
}

void TkbmMWConnectionEnds::Tell(std::uint64_t connection) {
  std::lock_guard lock(FLock);
  for (const auto& [handle, listener] : FListeners)
    listener(connection);
}

void TkbmMWServer::ConnectionEnded(std::uint64_t connection) {
  TkbmMWConnectionEnds::Instance().Tell(connection);
}

TkbmMWMessagePieces TkbmMWServer::ProcessRequestMessage(TkbmMWCustomServerTransport* transport,
                                                        TBytes message,
                                                        const std::string& peerAddress,
                                                        std::uint64_t connection,
                                                        TkbmMWMemoryReservation* reservation) {
  const std::size_t bytesIn = message.size();
  const TkbmMWRequest request = DecodeRequest(message, reservation);
  // The message itself becomes the request's stream: no copy of it is made.
  TMemoryStream inStream(std::move(message));
  bool refused = false;
  std::string refusedOperation;
  TkbmMWAnswer answer;
  {
    const OriginScope origin(connection, peerAddress);
    answer = Serve(request, inStream, refused, refusedOperation);
  }
  inStream.Clear();
  if (refused)
    DelayFailedLogin(peerAddress, refusedOperation);
  const bool failed = !answer.Ok;
  // The result stream (a photo, say) goes out where the service left it.
  TkbmMWMessagePieces reply = EncodeAnswerPieces(std::move(answer));
  if (FStatistics != nullptr) {
    // Counted under a registered service's own name only: what a peer names does not decide
    // what the statistics keep.
    const auto* definition = ResolveDefinition(request);
    FStatistics->CountRequest(
        definition != nullptr ? definition->ServiceName() : kbmMWUnknownServiceStatistics,
        transport != nullptr ? transport->Name() : "", failed, bytesIn, reply.Size());
  }
  return reply;
}

TkbmMWAnswer TkbmMWServer::ProcessRequest(TkbmMWCustomServerTransport* /*transport*/,
                                          const TkbmMWRequest& request, TMemoryStream& inStream) {
  bool refused = false;
  std::string refusedOperation;
  return Serve(request, inStream, refused, refusedOperation);
}

TkbmMWAnswer TkbmMWServer::Serve(const TkbmMWRequest& request, TMemoryStream& inStream,
                                 bool& refused, std::string& refusedOperation) {
  TkbmMWAnswer answer;
  try {
    if (OnAuthenticate) {
      bool authenticated = true;
      OnAuthenticate(this, request.Service, request.ClientIdent, authenticated);
      if (!authenticated) {
        refused = true;
        throw EkbmMWException(kbmMWNotAuthenticated);
      }
    }
    auto* definition = ResolveDefinition(request);
    if (definition == nullptr)
      throw EkbmMWException(
          Format("Service %s version %s not available.", request.Service, request.ServiceVersion));
    TMemoryStream resultStream;
    answer.Result = RunRequest(definition, request, inStream, resultStream);
    answer.ResultStream = resultStream.TakeBytes();
  } catch (const std::exception& e) {
    // The request boundary: whatever fails in a request goes back to its client as the error
    // answer, and the server serves on. A service's refusal of the caller's identity counts as
    // a refused login.
    if (const auto* refusal = dynamic_cast<const EkbmMWIdentityRefused*>(&e)) {
      refused = true;
      refusedOperation = refusal->Operation();
    }
    answer = TkbmMWAnswer{};
    answer.Ok = false;
    answer.ErrorMessage = e.what();
  }
  return answer;
}

void TkbmMWServer::DelayFailedLogin(const std::string& peerAddress, const std::string& operation) {
  const auto verdict =
      FLoginGuard.Failed(peerAddress.empty() ? std::string("an unknown address") : peerAddress,
                         TkbmMWLoginGuard::Clock::now(), operation);
  if (!verdict.LogLine.empty())
    Log(verdict.LogLine);
  if (verdict.Delay.count() == 0)
    return;
  // Only this connection's own thread waits; every other connection is served meanwhile.
  std::unique_lock lock(FEndingLock);
  FEndingWake.wait_for(lock, verdict.Delay, [this] { return FEnding; });
}

void TkbmMWServer::Log(const std::string& text) const {
  if (OnLog)
    OnLog(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

Variant TkbmMWServer::RunRequest(TkbmMWServiceDefinition* definition, const TkbmMWRequest& request,
                                 TMemoryStream& inStream, TMemoryStream& resultStream) {
  TkbmMWServiceDefinition::Slot* slot = nullptr;
  {
    std::unique_ptr<TkbmMWCustomService> created;
    std::unique_lock lock(FLock);
    for (auto& s : definition->FInstances)
      if (!s->Busy) {
        slot = s.get();
        break;
      }
    if (slot == nullptr) {
      lock.unlock();  // building an instance may take a while: not under the lock
      created = definition->FClass.Create();
      created->AttachTo(this, definition);
      lock.lock();
      definition->FInstances.push_back(std::make_unique<TkbmMWServiceDefinition::Slot>());
      slot = definition->FInstances.back().get();
      slot->Service = std::move(created);
    }
    slot->Busy = true;
    slot->SeenIdle = false;
    slot->DontReTrigger = false;
    slot->Terminated = false;
    slot->Started = Now();
    slot->Service->SetResultStream(&resultStream);
  }
  Lease lease{*this, slot};
  TkbmMWCustomService* service = slot->Service.get();

  if (definition->FFlags.contains(mwsfRunRequireAuth)) {
    TkbmMWAccessPermissions granted;
    if (service->OnAuthenticate)
      service->OnAuthenticate(service, request.ClientIdent, granted);
    if (!granted.contains(mwapExecute))
      throw EkbmMWException(kbmMWNotAuthenticated);
  }
  if (OnServeRequest)
    OnServeRequest(this, &inStream, service, request.ClientIdent, request.Args);
  TVariantArray args = request.Args;
  Variant result = service->PerformFunction(request.Function, request.ClientIdent, args);
  {
    std::lock_guard lock(FLock);
    if (slot->Terminated)
      throw EkbmMWException("Request timed out.");
  }
  return result;
}

std::string TkbmMWServer::EffectiveIdentifier() const {
  if (!FUniqueIdentifier.empty() || FTransports.empty())
    return FUniqueIdentifier;
  return FTransports.front()->EndpointText();
}

void TkbmMWServer::SetStatistics(TkbmMWWinPerfMonStats* value) {
  if (FStatistics != nullptr)
    FStatistics->RemoveFreeNotification(this);
  FStatistics = value;
  if (FStatistics != nullptr)
    FStatistics->FreeNotification(this);
}

void TkbmMWServer::SetLoadBalancer(TkbmMWBestFitLoadBalancer* value) {
  if (FLoadBalancer != nullptr)
    FLoadBalancer->RemoveFreeNotification(this);
  FLoadBalancer = value;
  if (FLoadBalancer != nullptr)
    FLoadBalancer->FreeNotification(this);
}

void TkbmMWServer::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (!removing)
    return;
  if (AComponent == FStatistics)
    FStatistics = nullptr;
  if (AComponent == FLoadBalancer)
    FLoadBalancer = nullptr;
}

void TkbmMWServer::AddTransport(TkbmMWCustomServerTransport* transport) {
  FTransports.push_back(transport);
}

void TkbmMWServer::RemoveTransport(TkbmMWCustomServerTransport* transport) {
  std::erase(FTransports, transport);
}

void kbmMWKeepFreedMemoryForNextRequests() {
  // An answer carries a photo of some hundred kilobytes, built afresh in a few buffers for every
  // request. By default glibc gives such a buffer back to the system when it is freed (a mapping
  // of its own, or the top of a thread's heap released) and the next request faults every page
  // in again: about a fifth of the server's time per lookup went into those faults and the
  // processor-wide cache flushes that releasing memory takes. Buffers below the first size come
  // from the heaps, and a heap keeps up to the second size free at its top for the next request.
  constexpr int kLargestHeapBuffer = 4 << 20;
  constexpr int kFreeKeptAtHeapTop = 8 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBuffer);
  mallopt(M_TRIM_THRESHOLD, kFreeKeptAtHeapTop);
}

void kbmMWSetProcessAffinity(std::uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
    if ((mask >> cpu) & 1u)
      CPU_SET(cpu, &set);
  // Every thread of the process; threads created later inherit the mask of their creator.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (sched_setaffinity(tid, sizeof(set), &set) != 0 && errno != ESRCH)
      throw EOSError(Format("Cannot set the processor affinity: %s", std::strerror(errno)),
                     static_cast<std::uint32_t>(errno));
  }
}
