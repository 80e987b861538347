// TCP server transport: a listener thread per binding and a thread per client connection, on
// blocking sockets. Each connection carries one request frame and then its answer frame, as
// often as the client likes; a peer that breaks the frame or message rules is disconnected
// with a logged reason, and every other connection goes on.
//
// Limits held against peers (the same for every transport of the process):
// - at most kbmMWMaxConnections connections in all (fewer when the open-file limit is lower),
//   of which one address holds at most its part, kbmMWMaxConnectionsPerPeer. A connection over
//   its address's part is closed at once. When all are taken, a newcomer takes the place of the
//   connection idle longest, if one has sent no frame for IdleTime or has not begun any frame
//   yet; otherwise the newcomer is closed at once;
// - a connection must complete its first frame within FirstFrameDeadline of being accepted;
// - a frame whose first byte has arrived must be complete within FrameDeadline;
// - an answer must be taken by the peer within AnswerDeadline;
// - a request frame, and what a "ZIPPED" one inflates to, is at most MaxRequestSize bytes;
// - what the requests being read and served hold is counted against the request budget
//   (kbmMWRequestBudget.h) as they are read and decoded; a request over its share is refused at
//   once, one that finds no room waits for it until its frame deadline; either closes the
//   connection.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbmMWRequestBudget.h"
#include "kbmMWServer.h"
#include "kbmMWSocketIO.h"
#include "kbmMWStreamFormat.h"

// The connection cap, and the part of it that one peer address may hold.
inline constexpr int kbmMWMaxConnections = 1000;
inline constexpr int kbmMWMaxConnectionsPerPeer = 64;
inline constexpr std::chrono::seconds kbmMWFrameDeadline{30};
// A peer that does not take its answer within this loses its connection.
inline constexpr std::chrono::seconds kbmMWAnswerDeadline{30};
// A connection must have sent its first frame whole within this of being accepted: a client
// connects to send a request.
inline constexpr std::chrono::seconds kbmMWFirstFrameDeadline{10};
// A connection that has sent no frame for this long gives its place to a newcomer when the
// connection cap is reached.
inline constexpr std::chrono::seconds kbmMWIdleConnectionTime{20};
// Room for a request's texts beside the largest data block it carries.
inline constexpr std::uint32_t kbmMWRequestSizeMargin = 64u << 10;
inline constexpr std::uint32_t kbmMWDefaultMaxRequestSize = 1u << 20;

// The request size a server needs whose largest request carries a block of blockSize bytes
// (a file service's stored block).
std::uint32_t kbmMWRequestSizeForBlock(int blockSize);

// Raises the process's soft open-file limit to its hard limit, so that connections are not
// refused for a limit the process may lift itself.
void kbmMWRaiseOpenFileLimit();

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
  // Limits of the answers; requests are held to MaxRequestSize.
  TkbmMWTransportLimits Limits;
  std::uint32_t MaxRequestSize = kbmMWDefaultMaxRequestSize;
  // How long a started frame may take to arrive whole.
  std::chrono::milliseconds FrameDeadline = kbmMWFrameDeadline;
  // How long the peer may take to take an answer.
  std::chrono::milliseconds AnswerDeadline = kbmMWAnswerDeadline;
  // How long after being accepted a connection may take to send its first frame whole.
  std::chrono::milliseconds FirstFrameDeadline = kbmMWFirstFrameDeadline;
  // How long a connection must have sent no frame to give its place to a newcomer at the cap.
  std::chrono::milliseconds IdleTime = kbmMWIdleConnectionTime;
  TkbmMWLogEvent OnLog;
  // Starts the thread of a new connection; may throw std::system_error, which closes that
  // connection only. Tests replace it.
  std::function<std::thread(std::function<void()>)> StartThread = [](std::function<void()> f) {
    return std::thread(std::move(f));
  };

  void Listen() override;
  void StopListening() override;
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
  // Counts a connection closed by a limit; one log line per burst of each limit.
  void NoteLimitClosure(int limit, const std::string& peer);
  void Serve(Connection& connection, asio::ip::tcp::socket& socket);
  // Reads one request frame through the connection's reader and writes its answer; False when
  // the peer closed between frames.
  bool ServeOne(Connection& connection, asio::ip::tcp::socket& socket, TkbmMWSocketReader& reader);
  TBytes ReadRequestPayload(TkbmMWSocketReader& reader, std::size_t size,
                            std::chrono::steady_clock::time_point deadline,
                            TkbmMWBudgetShare& share);
  // Writes an answer within the answer deadline; on a stop, only what the socket takes at once.
  void WriteAnswer(asio::ip::tcp::socket& socket, const TkbmMWMessagePieces& answer);
  void ReapFinished();
  // Whether the transport is stopping: a connection then begins no new request, also when
  // requests its peer sent before are still waiting to be read.
  bool Stopping() const;
  void Log(const std::string& text) const;

  asio::io_context FIo;  // owns no work: the sockets are used synchronously
  // Taken from the settings by Listen, before any thread starts; read-only while listening.
  TkbmMWStreamFormatKind FFormat = TkbmMWStreamFormatKind::Standard;
  bool FVerify = false;
  TkbmMWTransportLimits FLimits;
  TkbmMWTransportLimits FRequestLimits;
  std::chrono::milliseconds FFrameDeadline{};
  std::chrono::milliseconds FAnswerDeadline{};
  std::chrono::milliseconds FFirstFrameDeadline{};
  std::chrono::milliseconds FIdleTime{};
  // Host thread only (or the thread that closes the transport while the host waits for it):
  // the listeners exist while listening.
  std::vector<std::unique_ptr<Listener>> FListeners;
  // FLock guards FConnections, FStopping, FListening and each connection's Fd and Done; the
  // listener threads add connections, connection threads mark themselves done, the host thread
  // stops.
  mutable std::mutex FLock;
  std::condition_variable FConnectionDone;
  std::vector<std::unique_ptr<Connection>> FConnections;
  bool FStopping = false;
  // An event descriptor, readable from the start of a stop until the next Listen: wakes the
  // answers that wait for their peers. Created with the transport; written under FLock.
  const int FStopEvent;
  bool FListening = false;
  // Guarded by FLock: connections refused or closed by each limit and not yet logged, and when
  // each was last logged (one line per burst).
  struct Burst {
    int Unlogged = 0;
    std::chrono::steady_clock::time_point LastLog{};
  };
  std::array<Burst, 4> FBursts{};
};
