// TCP server transport: a listener thread per binding and a thread per client connection, on
// blocking sockets. Each connection carries one request frame and then its answer frame, as
// often as the client likes; a peer that breaks the frame or message rules is disconnected
// with a logged reason, and every other connection goes on.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbmMWServer.h"
#include "kbmMWStreamFormat.h"

struct TkbmMWBinding {
  std::string IP = "0.0.0.0";
  int Port = 0;  // 0: a port the system chooses (see BoundPort)
  int ClientPortMin = 0;
  int ClientPortMax = 0;
};

class TkbmMWTCPIPIndyServerTransport : public TkbmMWCustomServerTransport {
 public:
  explicit TkbmMWTCPIPIndyServerTransport(TComponent* AOwner);
  ~TkbmMWTCPIPIndyServerTransport() override;

  // One binding to start with; item 0 is the one the settings file edits.
  std::vector<TkbmMWBinding> Bindings{TkbmMWBinding{}};
  std::string StreamFormat = "STANDARD";
  bool VerifyTransfer = false;
  TkbmMWTransportStateOptions TransportStateOptions;
  TkbmMWStringConversion StringConversion = mwscFixed;
  TkbmMWTransportLimits Limits;
  TkbmMWLogEvent OnLog;

  void Listen() override;
  void Close(std::chrono::seconds shutdownWait) override;
  bool Listening() const override;
  std::string EndpointText() const override;

  // The port a binding listens on while listening (the chosen one for port 0).
  int BoundPort(std::size_t binding) const;
  // Open client connections; for tests and monitoring.
  int ConnectionCount() const;

 private:
  struct Listener;
  struct Connection;
  void AcceptLoop(Listener& listener);
  void StartConnection(asio::ip::tcp::socket socket);
  void Serve(Connection& connection, asio::ip::tcp::socket& socket);
  // Reads one request frame and writes its answer; False when the peer closed between frames.
  bool ServeOne(asio::ip::tcp::socket& socket);
  void WriteAnswer(asio::ip::tcp::socket& socket, const TBytes& answer);
  void ReapFinished();
  void Log(const std::string& text) const;

  asio::io_context FIo;  // owns no work: the sockets are used synchronously
  // Taken from the settings by Listen, before any thread starts; read-only while listening.
  TkbmMWStreamFormatKind FFormat = TkbmMWStreamFormatKind::Standard;
  bool FVerify = false;
  TkbmMWTransportLimits FLimits;
  // Host thread only: the listeners exist while listening.
  std::vector<std::unique_ptr<Listener>> FListeners;
  // FLock guards FConnections, FStopping, FListening and each connection's Fd and Done; the
  // listener threads add connections, connection threads mark themselves done, the host thread
  // stops.
  mutable std::mutex FLock;
  std::condition_variable FConnectionDone;
  std::vector<std::unique_ptr<Connection>> FConnections;
  bool FStopping = false;
  bool FListening = false;
};
