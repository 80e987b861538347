/*
 * Exchanges one framed request for one framed answer over TCP, driving an asio io_context to
 * completion for each asynchronous step so the calls behave as blocking ones. Connect resolves the
 * host and tries each endpoint against a single deadline, optionally binding the first free local
 * port of a range. Exchange encodes the message in the stream format, hands header, payload and
 * optional CRC trailer together to kbmMWSendAll, and reads the answer frame back. Request repeats
 * Exchange on fresh connections after transport errors. All of these share FIo and FSocket from
 * one thread.
 */
#include "kbmMWTCPIPIndyClientTransport.h"

#include <algorithm>
#include <array>

#include "kbmMWSocketIO.h"

TkbmMWTCPIPIndyClientTransport::TkbmMWTCPIPIndyClientTransport(TComponent* AOwner)
    : TComponent(AOwner), FSocket(FIo) {}

TkbmMWTCPIPIndyClientTransport::~TkbmMWTCPIPIndyClientTransport() {
  Disconnect();
}

void TkbmMWTCPIPIndyClientTransport::SetActive(bool value) {
  if (value == Active())
    return;
  if (value)
    Connect();
  else
    Disconnect();
}

TkbmMWTCPIPIndyClientTransport::Deadline TkbmMWTCPIPIndyClientTransport::DeadlineAfter(
    int seconds) const {
  // Zero or less means no limit: Deadline::max() makes RunUntil call run() with no time bound.
  if (seconds <= 0)
    return Deadline::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

void TkbmMWTCPIPIndyClientTransport::RunUntil(Deadline deadline, const char* what) {
  // A previous run left the context stopped; without restart, run would return at once.
  FIo.restart();
  if (deadline == Deadline::max())
    FIo.run();
  else
    FIo.run_until(deadline);
  // Stopped means all queued work ended before the deadline.
  if (FIo.stopped())
    return;
  // Time is up: cancel what is pending and let its handlers run.
  std::error_code ignored;
  // Closing cancels the pending operations; their handlers write the caller's locals by reference,
  // so they must finish before the exception unwinds those locals.
  FSocket.close(ignored);
  FIo.restart();
  FIo.run();
  throw EkbmMWTransportError(std::string(what) + " timed out");
}

void TkbmMWTCPIPIndyClientTransport::Disconnect() {
  std::error_code ignored;
  FSocket.shutdown(asio::socket_base::shutdown_both, ignored);
  FSocket.close(ignored);
}

void TkbmMWTCPIPIndyClientTransport::Connect() {
  Disconnect();
  // The resolver takes an empty host for the local machine; a client with no server address
  // configured must not quietly talk to whatever listens here.
  if (Host.empty())
    throw EkbmMWTransportError("No host given");
  const Deadline deadline = DeadlineAfter(ConnectTimeout);
  asio::ip::tcp::resolver resolver(FIo);
  std::error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;
  resolver.async_resolve(Host, std::to_string(Port),
                         [&](const std::error_code& e, asio::ip::tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                         });
  try {
    RunUntil(deadline, "Resolving the host name");
  } catch (...) {
    // The resolve is cancelled and its handler drained before rethrowing, so it never writes ec or
    // endpoints after they are gone.
    resolver.cancel();
    FIo.restart();
    FIo.run();
    throw;
  }
  if (ec)
    throw EkbmMWTransportError(Format("Cannot resolve '%s': %s", Host, ec.message()));

  // Ports 0 and 0, or a maximum below the minimum, leave the local port to the system.
  const bool portRange = MinClientPort > 0 && MaxClientPort >= MinClientPort;
  // An empty endpoint list keeps this error and ends in the throw below.
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    std::error_code e;
    FSocket.open(endpoint.protocol(), e);
    if (e) {
      ec = e;
      continue;
    }
    if (portRange) {
      // The first free local port of the range.
      e = asio::error::address_in_use;
      for (int port = MinClientPort; port <= MaxClientPort && e; ++port) {
        e.clear();
        FSocket.bind(
            asio::ip::tcp::endpoint(endpoint.protocol(), static_cast<unsigned short>(port)), e);
      }
      if (e) {
        ec = e;
        Disconnect();
        continue;
      }
    }
    FSocket.async_connect(endpoint, [&](const std::error_code& result) { ec = result; });
    // One deadline covers every endpoint, and a time-out leaves Connect by exception.
    RunUntil(deadline, "Connecting");
    if (!ec)
      break;
    Disconnect();
  }
  if (ec) {
    Disconnect();
    throw EkbmMWTransportError(Format("Cannot connect to %s:%d: %s", Host, Port, ec.message()));
  }
  std::error_code ignored;
  FSocket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

namespace {

// Whether a payload is a message in the "ZIPPED" stream format: "Z" and a zlib stream that
// inflates. No message of the "STANDARD" format begins with "Z".
bool IsZippedPayload(const TBytes& payload, const TkbmMWTransportLimits& limits) {
  if (payload.empty() || payload[0] != 'Z')
    return false;
  // The answer is fully inflated just to test it; any transport error counts as not zipped.
  try {
    kbmMWDecodePayload(payload, TkbmMWStreamFormatKind::Zipped, limits);
    return true;
  } catch (const EkbmMWTransportError&) {
    return false;
  }
}

}  // namespace

TBytes TkbmMWTCPIPIndyClientTransport::Exchange(const TBytes& message) {
  const auto format = kbmMWStreamFormatByName(StreamFormat);
  const TBytes payload = kbmMWEncodePayload(message, format);
  const TkbmMWFrameHeaderBytes head = kbmMWFrameHeaderBytes(payload.size(), Limits);
  TkbmMWFrameTrailerBytes trailer{};
  if (VerifyTransfer)
    trailer = kbmMWFrameTrailerBytes(payload);
  const std::array<std::span<const std::uint8_t>, 3> frame{
      std::span(head), std::span(payload),
      std::span(trailer).first(VerifyTransfer ? trailer.size() : 0)};
  TkbmMWSocketDeadline deadline;
  if (RequestTimeout > 0)
    deadline = DeadlineAfter(RequestTimeout);
  const int fd = FSocket.native_handle();
  kbmMWSendAll(fd, frame, deadline);

  std::array<std::uint8_t, kbmMWFrameHeaderSize> header;
  kbmMWReceiveExactly(fd, header, deadline, false);
  TBytes answer(kbmMWFramePayloadSize(header, Limits));
  std::uint32_t crc = 0;
  // The CRC is taken while the payload is read and checked against the trailer that follows.
  kbmMWReceiveExactly(fd, answer, deadline, false, VerifyTransfer ? &crc : nullptr);
  if (VerifyTransfer) {
    std::array<std::uint8_t, kbmMWFrameCRCSize> expected;
    kbmMWReceiveExactly(fd, expected, deadline, false);
    kbmMWCheckFrameCRC(crc, expected);
  }
  // This raises EkbmMWException rather than a transport error, so Request does not retry it.
  if (format == TkbmMWStreamFormatKind::Standard && IsZippedPayload(answer, Limits))
    throw EkbmMWException(
        "The server answered in the stream format \"ZIPPED\"; this client uses \"STANDARD\": "
        "set the client's stream format to the one of the server's port");
  return kbmMWDecodePayload(std::move(answer), format, Limits);
}

TBytes TkbmMWTCPIPIndyClientTransport::Request(const TBytes& message) {
  kbmMWStreamFormatByName(StreamFormat);  // a bad setting fails at once, not as a lost connection
  // A negative MaxRetries counts as zero; two retries give three attempts.
  const int attempts = std::max(0, MaxRetries) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (OnAttempt)
      OnAttempt(attempt);
    try {
      if (!Active())
        Connect();
      return Exchange(message);
    } catch (const EkbmMWTransportError&) {
      // Broken, refused or timed out: the next attempt starts on a fresh connection.
      Disconnect();
    }
  }
  // Only transport errors reach here; any other exception leaves the loop on the attempt that
  // raised it.
  throw EkbmMWException(kbmMWConnectionLost);
}
