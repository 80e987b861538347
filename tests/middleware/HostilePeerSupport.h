// Scripted hostile and broken peers for the server's tests: raw loopback connections from a
// chosen address, a server with the ECHO service in this process, and one in a child process
// whose memory and open files are its own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "TestServices.h"
#include "kbmMWStatistics.h"
#include "kbmMWStreamFormat.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace hostile {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kGenerous = std::chrono::seconds(60);

inline TkbmMWRequest EchoRequest(const std::string& password, const std::string& service = "ECHO") {
  TkbmMWRequest request;
  request.Service = service;
  request.ServiceVersion = "1.0";
  request.Function = "ECHO";
  request.ClientIdent = {"_resources_", password, ""};
  request.Args = {Variant("hello")};
  return request;
}

// One connection made from a chosen loopback address; sends raw bytes and reads whole frames.
class RawConnection {
 public:
  RawConnection(int port, const std::string& from = "127.0.0.1") : FSocket(FIo) {
    FSocket.open(tcp::v4());
    FSocket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    FSocket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  void Send(const TBytes& bytes) { asio::write(FSocket, asio::buffer(bytes)); }

  void SendRequest(const TkbmMWRequest& request, TkbmMWStreamFormatKind format) {
    Send(kbmMWEncodeFrame(kbmMWEncodePayload(EncodeRequest(request), format), true,
                          TkbmMWTransportLimits{}));
  }

  // The answer to a request sent before; nullopt when the server closed the connection or
  // nothing came within the limit.
  std::optional<TkbmMWAnswer> ReadAnswer(TkbmMWStreamFormatKind format,
                                         std::chrono::milliseconds limit = kGenerous) {
    std::uint8_t header[kbmMWFrameHeaderSize];
    if (!Read(header, sizeof header, limit))
      return std::nullopt;
    TBytes payload(kbmMWFramePayloadSize(std::span(header), TkbmMWTransportLimits{}));
    std::uint8_t trailer[kbmMWFrameCRCSize];
    if (!Read(payload.data(), payload.size(), limit) || !Read(trailer, sizeof trailer, limit))
      return std::nullopt;
    return DecodeAnswer(kbmMWDecodePayload(payload, format, TkbmMWTransportLimits{}));
  }

  // Whether the server closed the connection within the limit (anything it sends is skipped).
  bool ClosedByServer(std::chrono::milliseconds limit = kGenerous) {
    std::uint8_t byte;
    while (Read(&byte, 1, limit)) {
    }
    return FClosed;
  }

  // Whether something arrived or the connection ended within the limit.
  bool Readable(std::chrono::milliseconds limit) {
    pollfd p{FSocket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  bool Read(std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left))
        return false;
      const ssize_t n = ::recv(FSocket.native_handle(), data + got, size - got, 0);
      if (n <= 0) {
        FClosed = true;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  asio::io_context FIo;
  tcp::socket FSocket;
  bool FClosed = false;
};

// A server in this process with the ECHO service behind the account "_resources_" / "946".
struct InProcessServer {
  InProcessServer() {
    server.GarbageCollection = false;
    server.ShutdownWait = 5;
    server.RegisterServiceByName<TEchoService>("ECHO", false);
    server.SetStatistics(&statistics);
    server.OnAuthenticate = [this](TObject*, const std::string&, const TkbmMWClientIdentity& who,
                                   bool& authenticated) {
      authenticated = who.Username == "_resources_" && who.Password == "946";
      checked.Arrive();
    };
    server.OnLog = log.Sink();
    transport.SetName("Main");
    transport.Bindings[0].IP = "127.0.0.1";
    transport.StreamFormat = "ZIPPED";
    transport.VerifyTransfer = true;
    transport.OnLog = log.Sink();
    transport.SetServer(&server);
  }
  ~InProcessServer() {
    server.SetActive(false);
    server.SetStatistics(nullptr);
  }
  int Start() {
    server.SetActive(true);
    return transport.BoundPort(0);
  }

  LogCapture log;
  Counter checked;  // identities checked
  TkbmMWServer server{nullptr};
  TkbmMWWinPerfMonStats statistics{nullptr};
  TkbmMWTCPIPIndyServerTransport transport{nullptr};
};

constexpr auto kZipped = TkbmMWStreamFormatKind::Zipped;

inline std::int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::stoll(line.substr(key.size() + 1));
  ADD_FAILURE() << key << " not found for " << pid;
  return 0;
}

struct ChildServer {
  explicit ChildServer(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{TARNWELL_HOSTILE_SERVER};
    argv.insert(argv.end(), options.begin(), options.end());
    // Under AddressSanitizer freed memory would be held back in quarantine and look like memory
    // the server keeps: the child reuses it at once instead.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    process.emplace(argv, testsupport::ChildOptions{
                              .Environment = {asan}, .CaptureOutput = true, .PipeInput = true});
    const auto port = process->AwaitLine("PORT ");
    if (!port)
      throw std::runtime_error("the server did not start");
    Port = std::stoi(*port);
  }
  ~ChildServer() {
    process->CloseInput();
    EXPECT_TRUE(process->WaitForExit(kGenerous));
  }
  // Whether a full round trip works; the server is idle again afterwards.
  bool Serves(const std::string& from = "127.0.0.1") {
    RawConnection c(Port, from);
    c.SendRequest(EchoRequest("946"), kZipped);
    const auto answer = c.ReadAnswer(kZipped);
    return answer && answer->Result == Variant("hello");
  }
  int LogLinesWith(const std::string& text) {
    std::istringstream output(process->Output());
    int count = 0;
    for (std::string line; std::getline(output, line);)
      count += line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  std::optional<testsupport::ChildProcess> process;
  int Port = 0;
};

}  // namespace hostile
