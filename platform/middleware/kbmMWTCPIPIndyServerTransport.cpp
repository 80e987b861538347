#include "kbmMWTCPIPIndyServerTransport.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <optional>

#include "kbmMWSocketIO.h"

struct TkbmMWTCPIPIndyServerTransport::Listener {
  explicit Listener(asio::io_context& io) : Acceptor(io) {}
  asio::ip::tcp::acceptor Acceptor;
  std::thread Thread;
};

namespace {

using Clock = std::chrono::steady_clock;

// Open files the process keeps for everything but client connections (database attachments,
// listeners, files of the file service, the log).
constexpr int kReservedFiles = 128;

// Each connection's read buffer: a request of the kiosk's size comes whole with its header and
// checksum in one read; a connection costs 4 KB more while it is open.
constexpr std::size_t kRequestReadBuffer = 4096;

// The client connections of every transport of the process, per peer address and in all, with
// what the cap needs to know of each: whether it is inside a frame and since when it is idle.
class ConnectionAdmission {
 public:
  struct Entry {
    std::string Address;
    int Fd;                       // its socket; the entry leaves before the socket closes
    Clock::time_point IdleSince;  // when it was accepted, or when its last answer left
    bool Framed = false;          // it has begun a frame since it was accepted
    bool InFrame = false;         // a frame of it is being read, served or answered
    bool Evicted = false;         // shut down to make room for a newcomer; it is about to go
  };
  using Ticket = std::list<Entry>::iterator;

  struct Admission {
    std::optional<Ticket> Admitted;  // empty when refused
    const char* Refusal = nullptr;
    bool Evicted = false;  // an idle connection was closed to make room for this one
  };

  // Lives to the end of the process: a connection may end while the program exits (a library
  // calling exit() from a window's event loop), after the exit handlers that free statics ran.
  static ConnectionAdmission& Instance() {
    static ConnectionAdmission* const admission = new ConnectionAdmission;
    return *admission;
  }

  // Counts a new connection from the address. At the cap, the connection idle longest among
  // those idle for idleTime or that have not begun a frame is shut down to make room; without
  // one, the newcomer is refused and not counted.
  Admission Admit(const std::string& address, int fd, std::chrono::milliseconds idleTime) {
    std::lock_guard lock(FLock);
    const auto now = Clock::now();
    Admission result;
    const auto peer = FPerPeer.find(address);
    if (peer != FPerPeer.end() && peer->second >= kbmMWMaxConnectionsPerPeer) {
      result.Refusal = "too many connections from that address";
      return result;
    }
    if (static_cast<int>(FEntries.size()) - FEvicted >= TotalCap()) {
      if (!EvictIdlest(now, idleTime)) {
        result.Refusal = "too many connections in all";
        return result;
      }
      result.Evicted = true;
    }
    ++FPerPeer[address];
    result.Admitted = FEntries.insert(FEntries.end(), Entry{address, fd, now});
    return result;
  }

  // The connection's first header byte has arrived.
  void BeginFrame(Ticket ticket) {
    std::lock_guard lock(FLock);
    ticket->InFrame = true;
    ticket->Framed = true;
  }

  // The connection's answer has left (or its frame ended otherwise).
  void EndFrame(Ticket ticket) {
    std::lock_guard lock(FLock);
    ticket->InFrame = false;
    ticket->IdleSince = Clock::now();
  }

  // Before the connection's socket closes: it is no longer counted, and no newcomer shuts its
  // descriptor down any more.
  void Leave(Ticket ticket) {
    std::lock_guard lock(FLock);
    const auto it = FPerPeer.find(ticket->Address);
    if (it != FPerPeer.end() && --it->second <= 0)
      FPerPeer.erase(it);
    if (ticket->Evicted)
      --FEvicted;
    FEntries.erase(ticket);
  }

 private:
  // kbmMWMaxConnections, or fewer when the open-file limit would not allow that many.
  static int TotalCap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return kbmMWMaxConnections;
    const auto files = static_cast<long long>(limit.rlim_cur) - kReservedFiles;
    return static_cast<int>(std::clamp<long long>(files, 1, kbmMWMaxConnections));
  }

  // Caller holds FLock. Shuts the idlest evictable connection down; its thread then ends it.
  bool EvictIdlest(Clock::time_point now, std::chrono::milliseconds idleTime) {
    Entry* idlest = nullptr;
    for (Entry& e : FEntries) {
      const bool evictable =
          !e.Evicted && e.Fd >= 0 && !e.InFrame && (!e.Framed || now - e.IdleSince >= idleTime);
      if (evictable && (idlest == nullptr || e.IdleSince < idlest->IdleSince))
        idlest = &e;
    }
    if (idlest == nullptr)
      return false;
    ::shutdown(idlest->Fd, SHUT_RDWR);
    idlest->Evicted = true;
    ++FEvicted;
    return true;
  }

  // FLock guards the counts and entries; listener threads admit and evict, connection threads
  // mark their frames and leave.
  std::mutex FLock;
  std::map<std::string, int> FPerPeer;
  std::list<Entry> FEntries;
  int FEvicted = 0;  // entries shut down for a newcomer that have not left yet
};

// The limits that close connections, each logged once per burst.
enum Limit : int { kRefused, kEvicted, kFirstFrame, kAnswerDeadline };

// The log line of a burst of closures by the limit; peer: the latest one's address (for a
// refusal followed by its reason).
std::string LimitText(int limit, int count, const std::string& peer) {
  switch (limit) {
    case kRefused:
      return Format(
          "refused %d connection(s), the latest from %s (at most %d per address, %d in "
          "all)",
          count, peer, kbmMWMaxConnectionsPerPeer, kbmMWMaxConnections);
    case kEvicted:
      return Format("closed %d idle connection(s) to make room for new ones, the latest for %s",
                    count, peer);
    case kFirstFrame:
      return Format(
          "closed %d connection(s) that sent no complete first frame in time, the "
          "latest from %s",
          count, peer);
    default:
      return Format(
          "closed %d connection(s) that did not take their answer in time, the latest "
          "from %s",
          count, peer);
  }
}

// A connection closed by one of the limits above: counted, not logged on its own.
class EkbmMWConnectionLimit : public EkbmMWTransportError {
 public:
  explicit EkbmMWConnectionLimit(Limit limit)
      : EkbmMWTransportError("Connection closed by a limit"), Which(limit) {}
  Limit Which;
};

}  // namespace

struct TkbmMWTCPIPIndyServerTransport::Connection {
  int Fd = -1;  // -1 once the connection's thread is about to close its socket
  bool Done = false;
  std::string Address;  // the peer's address, counted against the caps while the connection lives
  std::string Peer;     // address and port, for the log
  ConnectionAdmission::Ticket Admitted;
  Clock::time_point Accepted;
  const std::uint64_t Id = kbmMWNewConnectionId();  // the server knows the connection by it
  bool Framed = false;  // the connection thread's own: a first frame has come whole
  std::thread Thread;
};

std::uint32_t kbmMWRequestSizeForBlock(int blockSize) {
  return static_cast<std::uint32_t>(std::max(0, blockSize)) + kbmMWRequestSizeMargin;
}

void kbmMWRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  // A refusal leaves the limit as it was; the caps follow the limit in force.
  setrlimit(RLIMIT_NOFILE, &limit);
}

TkbmMWTCPIPIndyServerTransport::TkbmMWTCPIPIndyServerTransport(TComponent* AOwner)
    : TkbmMWCustomServerTransport(AOwner), FStopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FStopEvent < 0)
    throw EkbmMWException(Format("Cannot create the transport's stop event: %s", strerror(errno)));
}

TkbmMWTCPIPIndyServerTransport::~TkbmMWTCPIPIndyServerTransport() {
  Close(std::chrono::seconds(0));
  ::close(FStopEvent);
}

bool TkbmMWTCPIPIndyServerTransport::Listening() const {
  std::lock_guard lock(FLock);
  return FListening;
}

void TkbmMWTCPIPIndyServerTransport::Listen() {
  if (!FListeners.empty())
    return;
  FFormat = kbmMWStreamFormatByName(StreamFormat);
  FVerify = VerifyTransfer;
  FLimits = Limits;
  FRequestLimits = TkbmMWTransportLimits{MaxRequestSize, MaxRequestSize};
  FFrameDeadline = FrameDeadline;
  FAnswerDeadline = AnswerDeadline;
  FFirstFrameDeadline = FirstFrameDeadline;
  FIdleTime = IdleTime;
  kbmMWRaiseOpenFileLimit();
  {
    std::lock_guard lock(FLock);
    FStopping = false;
    std::uint64_t signalled;
    while (::read(FStopEvent, &signalled, sizeof signalled) > 0) {
    }
  }
  try {
    for (const auto& binding : Bindings) {
      auto listener = std::make_unique<Listener>(FIo);
      std::error_code ec;
      const auto address = asio::ip::make_address(binding.IP, ec);
      if (ec)
        throw EkbmMWException(Format("Invalid address '%s' for binding", binding.IP));
      const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(binding.Port));
      auto& acceptor = listener->Acceptor;
      acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.bind(endpoint, ec);
      if (ec)
        throw EkbmMWException(
            Format("Could not bind socket to %s:%d: %s", binding.IP, binding.Port, ec.message()));
      acceptor.listen(asio::socket_base::max_listen_connections);
      FListeners.push_back(std::move(listener));
    }
  } catch (const std::system_error& e) {
    Close(std::chrono::seconds(0));
    throw EkbmMWException(Format("Could not listen: %s", e.what()));
  } catch (...) {
    Close(std::chrono::seconds(0));
    throw;
  }
  for (auto& listener : FListeners)
    listener->Thread = std::thread([this, l = listener.get()] { AcceptLoop(*l); });
  std::lock_guard lock(FLock);
  FListening = true;
}

void TkbmMWTCPIPIndyServerTransport::StopListening() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    FListening = false;
    // Wakes every answer waiting for its peer to take it: on a stop, it ends at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FStopEvent, &one, sizeof one);
  }
  // A listener blocked in accept returns once its socket is shut down.
  for (auto& listener : FListeners)
    if (listener->Acceptor.is_open())
      ::shutdown(listener->Acceptor.native_handle(), SHUT_RDWR);
  for (auto& listener : FListeners)
    if (listener->Thread.joinable())
      listener->Thread.join();
  // The listening sockets close here: a connection attempt is refused from now on.
  FListeners.clear();
}

void TkbmMWTCPIPIndyServerTransport::Close(std::chrono::seconds shutdownWait) {
  StopListening();
  std::unique_lock lock(FLock);
  // No new requests are read; a request being served still gets what of its answer the socket
  // takes, but no answer waits for its peer any more (the stop event wakes those that do).
  for (auto& c : FConnections)
    if (c->Fd >= 0)
      ::shutdown(c->Fd, SHUT_RD);
  const bool ended = FConnectionDone.wait_for(lock, shutdownWait, [this] {
    return std::all_of(FConnections.begin(), FConnections.end(),
                       [](const auto& c) { return c->Done; });
  });
  if (!ended)
    Log(Format("%s: requests still running after %d seconds; waiting for them to end", Name(),
               static_cast<int>(shutdownWait.count())));
  for (auto& c : FConnections)
    if (c->Fd >= 0)
      ::shutdown(c->Fd, SHUT_RDWR);
  auto connections = std::move(FConnections);
  FConnections.clear();
  lock.unlock();
  for (auto& c : connections)
    if (c->Thread.joinable())
      c->Thread.join();
}

void TkbmMWTCPIPIndyServerTransport::AcceptLoop(Listener& listener) {
  for (;;) {
    asio::ip::tcp::socket socket(FIo);
    std::error_code ec;
    listener.Acceptor.accept(socket, ec);
    {
      std::unique_lock lock(FLock);
      if (FStopping)
        return;
      if (ec) {
        // Out of descriptors or similar: give the system a moment before trying again.
        Log(Format("%s: accepting a connection failed: %s", Name(), ec.message()));
        FConnectionDone.wait_for(lock, std::chrono::milliseconds(100),
                                 [this] { return FStopping; });
        continue;
      }
    }
    ReapFinished();
    StartConnection(std::move(socket));
  }
}

void TkbmMWTCPIPIndyServerTransport::StartConnection(asio::ip::tcp::socket socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string address = ec ? std::string("unknown peer") : peer.address().to_string();
  auto& admission = ConnectionAdmission::Instance();
  const auto admitted = admission.Admit(address, socket.native_handle(), FIdleTime);
  if (!admitted.Admitted) {
    // The socket closes as it goes out of scope: at once, before anything is read.
    NoteLimitClosure(kRefused, address + ": " + admitted.Refusal);
    return;
  }
  if (admitted.Evicted)
    NoteLimitClosure(kEvicted, address);
  const auto ticket = *admitted.Admitted;
  std::unique_lock lock(FLock);
  if (FStopping) {
    admission.Leave(ticket);
    return;
  }
  // An answer leaves in one write, and its last part must not wait for the peer to acknowledge
  // the rest: with Nagle's algorithm a short tail waited for the client's delayed
  // acknowledgement, up to 40 ms, now and then.
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto connection = std::make_unique<Connection>();
  connection->Fd = socket.native_handle();
  connection->Address = address;
  connection->Peer = ec ? address : address + ":" + std::to_string(peer.port());
  connection->Admitted = ticket;
  connection->Accepted = Clock::now();
  Connection& c = *connection;
  FConnections.push_back(std::move(connection));
  try {
    c.Thread =
        StartThread([this, &c, s = std::make_shared<asio::ip::tcp::socket>(std::move(socket))] {
          Serve(c, *s);
        });
  } catch (const std::system_error& e) {
    // No thread for this connection (a task limit, say): it is closed, the others go on.
    std::erase_if(FConnections, [&c](const auto& p) { return p.get() == &c; });
    lock.unlock();
    admission.Leave(ticket);
    Log(Format("%s: closing the connection from %s: no thread for it: %s", Name(), address,
               e.what()));
  }
}

void TkbmMWTCPIPIndyServerTransport::NoteLimitClosure(int limit, const std::string& peer) {
  constexpr auto kBurst = std::chrono::seconds(10);
  std::unique_lock lock(FLock);
  Burst& burst = FBursts[static_cast<std::size_t>(limit)];
  ++burst.Unlogged;
  const auto now = Clock::now();
  if (burst.LastLog != Clock::time_point{} && now - burst.LastLog < kBurst)
    return;
  const int count = std::exchange(burst.Unlogged, 0);
  burst.LastLog = now;
  lock.unlock();
  Log(Format("%s: ", Name()) + LimitText(limit, count, peer));
}

void TkbmMWTCPIPIndyServerTransport::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      if ((*it)->Done) {
        finished.push_back(std::move(*it));
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    c->Thread.join();
}

void TkbmMWTCPIPIndyServerTransport::Serve(Connection& connection, asio::ip::tcp::socket& socket) {
  bool abort = false;
  try {
    TkbmMWSocketReader reader(socket.native_handle(), kRequestReadBuffer);
    while (ServeOne(connection, socket, reader)) {
    }
  } catch (const EkbmMWConnectionLimit& e) {
    // An answer its peer does not take would stay queued behind a closed window, its buffers
    // held by the system: the connection is reset instead.
    abort = e.Which == kAnswerDeadline;
    NoteLimitClosure(e.Which, connection.Peer);
  } catch (const std::exception& e) {
    // The connection boundary: a peer that breaks the rules, or a connection that fails, ends
    // here; the transport serves every other connection on.
    // On a stop, what the peer did not take is dropped with its connection.
    abort = Stopping();
    if (!abort)
      Log(Format("%s: closing the connection from %s: %s", Name(), connection.Peer, e.what()));
  }
  {
    std::lock_guard lock(FLock);
    connection.Fd = -1;  // Close no longer shuts the descriptor down: it is about to go
  }
  // Leaves before the socket closes: a newcomer no longer shuts its descriptor down.
  ConnectionAdmission::Instance().Leave(connection.Admitted);
  std::error_code ignored;
  if (abort)
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  if (Server() != nullptr)
    Server()->ConnectionEnded(connection.Id);
  std::lock_guard lock(FLock);
  connection.Done = true;
  FConnectionDone.notify_all();
}

TBytes TkbmMWTCPIPIndyServerTransport::ReadRequestPayload(TkbmMWSocketReader& reader,
                                                          std::size_t size,
                                                          Clock::time_point deadline,
                                                          TkbmMWBudgetShare& share) {
  // The payload's buffer grows as its bytes arrive, not to the size its header announces: a
  // header alone holds next to nothing.
  TBytes payload;
  std::uint32_t crc = 0;
  while (payload.size() < size) {
    const std::size_t got = payload.size();
    const std::size_t before = payload.capacity();
    const std::size_t next = kbmMWNextBufferSize(got, kRequestReadBuffer, size);
    share.Reserve(next);
    payload.reserve(next);
    share.Release(before);
    payload.resize(next);
    reader.ReceiveExactly(std::span(payload).subspan(got), deadline, false,
                          FVerify ? &crc : nullptr);
  }
  if (FVerify) {
    std::array<std::uint8_t, kbmMWFrameCRCSize> trailer;
    reader.ReceiveExactly(trailer, deadline, false);
    kbmMWCheckFrameCRC(crc, trailer);
  }
  // A payload without the compression mark is the message itself and is moved on, not copied.
  return kbmMWDecodePayload(std::move(payload), FFormat, FRequestLimits, &share);
}

bool TkbmMWTCPIPIndyServerTransport::ServeOne(Connection& connection, asio::ip::tcp::socket& socket,
                                              TkbmMWSocketReader& reader) {
  std::uint8_t header[kbmMWFrameHeaderSize];
  // A connection may stay idle between frames, but must send its first frame whole soon after
  // it was accepted; once a frame has begun, it must come whole.
  TkbmMWSocketDeadline firstFrameDeadline;
  if (!connection.Framed)
    firstFrameDeadline = connection.Accepted + FFirstFrameDeadline;
  auto& admission = ConnectionAdmission::Instance();
  std::optional<TkbmMWMessagePieces> answer;
  try {
    if (!reader.ReceiveExactly(std::span(header, 1), firstFrameDeadline, true) || Stopping())
      return false;
    admission.BeginFrame(connection.Admitted);
    auto deadline = Clock::now() + FFrameDeadline;
    if (firstFrameDeadline)
      deadline = std::min(deadline, *firstFrameDeadline);
    reader.ReceiveExactly(std::span(header + 1, sizeof header - 1), deadline, false);
    const std::size_t size = kbmMWFramePayloadSize(std::span(header), FRequestLimits);
    // What the request holds, from its payload's first byte to its decoded values, is reserved
    // before it is allocated and given back once the answer is built, before it is written.
    TkbmMWBudgetShare share(TkbmMWRequestBudget::Instance(), connection.Address,
                            kbmMWRequestShareLimit(FRequestLimits.MaxInflatedSize), deadline);
    TBytes request = ReadRequestPayload(reader, size, deadline, share);
    connection.Framed = true;
    answer = kbmMWEncodePayloadPieces(
        Server()->ProcessRequestMessage(this, std::move(request), connection.Address, connection.Id,
                                        &share),
        FFormat);
  } catch (const EkbmMWTransportError&) {
    if (firstFrameDeadline && Clock::now() >= *firstFrameDeadline)
      throw EkbmMWConnectionLimit(kFirstFrame);
    throw;
  }
  WriteAnswer(socket, *answer);
  admission.EndFrame(connection.Admitted);
  return true;
}

bool TkbmMWTCPIPIndyServerTransport::Stopping() const {
  std::lock_guard lock(FLock);
  return FStopping;
}

void TkbmMWTCPIPIndyServerTransport::WriteAnswer(asio::ip::tcp::socket& socket,
                                                 const TkbmMWMessagePieces& answer) {
  const auto deadline = Clock::now() + FAnswerDeadline;
  try {
    // Header and payload leave in one gathered write, the payload's pieces where they lie. The
    // checksum follows once taken: the client is reading the payload meanwhile.
    const TkbmMWFrameHeaderBytes head = kbmMWFrameHeaderBytes(answer.Size(), FLimits);
    const std::array<std::span<const std::uint8_t>, 3> frame{
        std::span(head), std::span(answer.Head), std::span(answer.Body)};
    kbmMWSendAll(socket.native_handle(), frame, deadline, FStopEvent);
    if (FVerify) {
      const TkbmMWFrameTrailerBytes trailer =
          kbmMWFrameTrailerBytes(kbmMWCRC32(kbmMWCRC32(answer.Head), answer.Body));
      const std::array<std::span<const std::uint8_t>, 1> rest{std::span(trailer)};
      kbmMWSendAll(socket.native_handle(), rest, deadline, FStopEvent);
    }
  } catch (const EkbmMWTransportError&) {
    if (!Stopping() && Clock::now() >= deadline)
      throw EkbmMWConnectionLimit(kAnswerDeadline);
    throw;
  }
}

std::string TkbmMWTCPIPIndyServerTransport::EndpointText() const {
  if (Bindings.empty())
    return Name();
  return Bindings.front().IP + ":" + std::to_string(Bindings.front().Port);
}

int TkbmMWTCPIPIndyServerTransport::BoundPort(std::size_t binding) const {
  if (binding >= FListeners.size())
    throw EkbmMWException("The transport is not listening on that binding");
  return FListeners[binding]->Acceptor.local_endpoint().port();
}

int TkbmMWTCPIPIndyServerTransport::ConnectionCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(std::count_if(FConnections.begin(), FConnections.end(),
                                        [](const auto& c) { return !c->Done; }));
}

void TkbmMWTCPIPIndyServerTransport::Log(const std::string& text) const {
  if (OnLog)
    OnLog(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}
