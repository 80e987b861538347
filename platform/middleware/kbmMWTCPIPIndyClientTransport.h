// TCP client transport: sends a request frame and waits for the answer frame on a connection
// that stays open between requests. A request whose connection cannot be made or breaks, or
// whose answer does not come within RequestTimeout, is sent again on a fresh connection until
// MaxRetries are spent; then it fails with "Connection lost.".
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "Classes.h"
#include "kbmMWGlobal.h"
#include "kbmMWStreamFormat.h"

class TkbmMWTCPIPIndyClientTransport : public TComponent {
 public:
  explicit TkbmMWTCPIPIndyClientTransport(TComponent* AOwner);
  ~TkbmMWTCPIPIndyClientTransport() override;

  std::string Host = "127.0.0.1";  // address or host name
  int Port = 3000;
  std::string StreamFormat = "STANDARD";
  bool VerifyTransfer = false;
  int MaxRetries = 0;             // further attempts after the first
  int MaxRetriesAlternative = 0;  // attempts through alternative servers: none are configured
  int RequestTimeout = 30;        // seconds to wait for an answer; 0: no limit
  int ConnectTimeout = 60;        // seconds one connection attempt may take; 0: no limit
  int MinClientPort = 0;          // local port range; 0, 0: the system chooses
  int MaxClientPort = 0;
  TkbmMWStringConversion StringConversion = mwscFixed;
  TkbmMWTransportStateOptions TransportStateOptions;
  TkbmMWTransportLimits Limits;
  // Called before every attempt with its number (0 for the first); a seam for tests.
  std::function<void(int attempt)> OnAttempt;

  // True while connected to the server.
  bool Active() const { return FSocket.is_open(); }
  // True connects at once (raising on failure); False closes the connection.
  void SetActive(bool value);

  // Sends one request message and returns the answer message.
  TBytes Request(const TBytes& message);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  void Connect();
  void Disconnect();
  TBytes Exchange(const TBytes& message);
  // Runs the queued asynchronous operations until they end or the deadline passes; on a time-out
  // the connection is closed and EkbmMWTransportError raised.
  void RunUntil(Deadline deadline, const char* what);
  Deadline DeadlineAfter(int seconds) const;

  // The owning thread only: one request at a time.
  asio::io_context FIo;
  asio::ip::tcp::socket FSocket;
};
