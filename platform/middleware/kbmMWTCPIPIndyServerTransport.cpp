#include "kbmMWTCPIPIndyServerTransport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

struct TkbmMWTCPIPIndyServerTransport::Listener {
  explicit Listener(asio::io_context& io) : Acceptor(io) {}
  asio::ip::tcp::acceptor Acceptor;
  std::thread Thread;
};

struct TkbmMWTCPIPIndyServerTransport::Connection {
  int Fd = -1;  // -1 once the connection's thread is about to close its socket
  bool Done = false;
  std::string Peer;
  std::thread Thread;
};

namespace {

// Reads exactly buffer.size() bytes. False when the peer closed before the first byte and
// atFrameStart; a close or failure anywhere else raises.
bool ReadExactly(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, bool atFrameStart) {
  std::error_code ec;
  const std::size_t got = asio::read(socket, buffer, ec);
  if (!ec)
    return true;
  if (ec == asio::error::eof && got == 0 && atFrameStart)
    return false;
  if (ec == asio::error::eof)
    throw EkbmMWTransportError("Frame truncated: the peer closed the connection");
  throw EkbmMWTransportError("Connection failed: " + ec.message());
}

// The payload of announced size, read in pieces so that a peer announcing a large frame has to
// send it before memory is taken for it.
TBytes ReadPayload(asio::ip::tcp::socket& socket, std::size_t size) {
  constexpr std::size_t kPiece = 1u << 20;
  TBytes payload;
  while (payload.size() < size) {
    const std::size_t at = payload.size();
    payload.resize(at + std::min(kPiece, size - at));
    ReadExactly(socket, asio::buffer(payload.data() + at, payload.size() - at), false);
  }
  return payload;
}

}  // namespace

TkbmMWTCPIPIndyServerTransport::TkbmMWTCPIPIndyServerTransport(TComponent* AOwner)
    : TkbmMWCustomServerTransport(AOwner) {}

TkbmMWTCPIPIndyServerTransport::~TkbmMWTCPIPIndyServerTransport() {
  Close(std::chrono::seconds(0));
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
  {
    std::lock_guard lock(FLock);
    FStopping = false;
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

void TkbmMWTCPIPIndyServerTransport::Close(std::chrono::seconds shutdownWait) {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    FListening = false;
  }
  // A listener blocked in accept returns once its socket is shut down.
  for (auto& listener : FListeners)
    if (listener->Acceptor.is_open())
      ::shutdown(listener->Acceptor.native_handle(), SHUT_RDWR);
  for (auto& listener : FListeners)
    if (listener->Thread.joinable())
      listener->Thread.join();
  FListeners.clear();

  std::unique_lock lock(FLock);
  // No new requests are read; a request being served still gets its answer.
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
  std::lock_guard lock(FLock);
  if (FStopping)
    return;
  auto connection = std::make_unique<Connection>();
  connection->Fd = socket.native_handle();
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  connection->Peer = ec ? std::string("unknown peer")
                        : peer.address().to_string() + ":" + std::to_string(peer.port());
  Connection& c = *connection;
  FConnections.push_back(std::move(connection));
  c.Thread = std::thread([this, &c, s = std::move(socket)]() mutable { Serve(c, s); });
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
  try {
    while (ServeOne(socket)) {
    }
  } catch (const std::exception& e) {
    // The connection boundary: a peer that breaks the rules, or a connection that fails, ends
    // here; the transport serves every other connection on.
    bool stopping;
    {
      std::lock_guard lock(FLock);
      stopping = FStopping;
    }
    if (!stopping)
      Log(Format("%s: closing the connection from %s: %s", Name(), connection.Peer, e.what()));
  }
  std::lock_guard lock(FLock);
  connection.Fd = -1;
  connection.Done = true;
  FConnectionDone.notify_all();
  // The socket is closed by the thread's own lambda state once Serve returns.
}

bool TkbmMWTCPIPIndyServerTransport::ServeOne(asio::ip::tcp::socket& socket) {
  std::uint8_t header[kbmMWFrameHeaderSize];
  if (!ReadExactly(socket, asio::buffer(header), true))
    return false;
  const std::size_t size = kbmMWFramePayloadSize(std::span(header), FLimits);
  TBytes payload = ReadPayload(socket, size);
  if (FVerify) {
    std::uint8_t trailer[kbmMWFrameCRCSize];
    ReadExactly(socket, asio::buffer(trailer), false);
    kbmMWCheckFrameCRC(payload, std::span(trailer));
  }
  const TBytes request = kbmMWDecodePayload(std::move(payload), FFormat, FLimits);
  WriteAnswer(socket, kbmMWEncodePayload(Server()->ProcessRequestMessage(this, request), FFormat));
  return true;
}

void TkbmMWTCPIPIndyServerTransport::WriteAnswer(asio::ip::tcp::socket& socket,
                                                 const TBytes& answer) {
  // Header, payload and checksum leave in one gathered write, the payload where it lies.
  const TkbmMWFrameHeaderBytes head = kbmMWFrameHeaderBytes(answer.size(), FLimits);
  TkbmMWFrameTrailerBytes trailer{};
  if (FVerify)
    trailer = kbmMWFrameTrailerBytes(answer);
  const std::array<asio::const_buffer, 3> frame{asio::buffer(head), asio::buffer(answer),
                                                asio::buffer(trailer.data(), FVerify ? 4 : 0)};
  std::error_code ec;
  asio::write(socket, frame, ec);
  if (ec)
    throw EkbmMWTransportError("Sending the answer failed: " + ec.message());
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
