// Transport frames and stream formats.
//
// A frame is a 4-byte big-endian payload length, the payload and, with VerifyTransfer, a
// big-endian CRC-32 of the payload. The "STANDARD" format sends a message as it is; "ZIPPED"
// sends "Z" followed by a zlib stream, and its reader passes a payload that does not begin with
// "Z" on unchanged. The "ZIPPED" writer therefore sends a message that would not shrink (a JPEG
// photo, say) as it is, decided from a sample of its bytes. Frame size and inflated size are
// bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Classes.h"
#include "kbmMWGlobal.h"
#include "kbmMWMessage.h"

// A frame or payload that breaks the rules: the connection that carried it is closed.
class EkbmMWTransportError : public EkbmMWException {
 public:
  using EkbmMWException::EkbmMWException;
};

struct TkbmMWTransportLimits {
  std::uint32_t MaxFrameSize = 64u << 20;     // payload bytes on the wire
  std::uint32_t MaxInflatedSize = 64u << 20;  // bytes a "ZIPPED" payload may inflate to
};

enum class TkbmMWStreamFormatKind { Standard, Zipped };

// "STANDARD" or "ZIPPED" (letter case ignored); anything else raises EkbmMWException.
TkbmMWStreamFormatKind kbmMWStreamFormatByName(const std::string& name);

std::uint32_t kbmMWCRC32(std::span<const std::uint8_t> data);
// The CRC-32 of bytes that follow bytes whose CRC-32 is crc: the CRC-32 of data in pieces.
std::uint32_t kbmMWCRC32(std::uint32_t crc, std::span<const std::uint8_t> data);

// The message as the stream format puts it on the wire, and back. "ZIPPED" compresses at zlib's
// default level, except a message that kbmMWWorthCompressing turns down and that does not begin
// with the mark itself: that one goes as it is (taken over, not copied).
TBytes kbmMWEncodePayload(TBytes message, TkbmMWStreamFormatKind format);
// The same for a message in pieces: one that goes as it is stays in its pieces, one that is
// compressed comes back whole as the head.
TkbmMWMessagePieces kbmMWEncodePayloadPieces(TkbmMWMessagePieces message,
                                             TkbmMWStreamFormatKind format);
// What a "ZIPPED" payload inflates to grows as it inflates, each step reserved first through the
// reservation when one is given; the payload's own bytes, which it held, are released once
// inflated.
TBytes kbmMWDecodePayload(TBytes payload, TkbmMWStreamFormatKind format,
                          const TkbmMWTransportLimits& limits,
                          TkbmMWMemoryReservation* reservation = nullptr);

// False when an estimate from a sample of the message says that compressing it would gain next to
// nothing: the byte frequencies of a few slices spread over it are nearly uniform. A message
// shorter than a few kilobytes is always worth it (compressing it costs little).
bool kbmMWWorthCompressing(std::span<const std::uint8_t> message);
// The same for the message that head and body make one after the other.
bool kbmMWWorthCompressing(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

inline constexpr std::size_t kbmMWFrameHeaderSize = 4;
inline constexpr std::size_t kbmMWFrameCRCSize = 4;

// Header (and trailer) around a payload.
TBytes kbmMWFrameHeader(std::size_t payloadSize, const TkbmMWTransportLimits& limits);
TBytes kbmMWFrameTrailer(std::span<const std::uint8_t> payload);
// The same written into fixed buffers, for a gathered write of header, payload and trailer.
using TkbmMWFrameHeaderBytes = std::array<std::uint8_t, 4>;
using TkbmMWFrameTrailerBytes = std::array<std::uint8_t, 4>;
TkbmMWFrameHeaderBytes kbmMWFrameHeaderBytes(std::size_t payloadSize,
                                             const TkbmMWTransportLimits& limits);
TkbmMWFrameTrailerBytes kbmMWFrameTrailerBytes(std::span<const std::uint8_t> payload);
// The trailer of a payload whose CRC-32 is payloadCRC.
TkbmMWFrameTrailerBytes kbmMWFrameTrailerBytes(std::uint32_t payloadCRC);
// Payload length from a header; a length over the limit raises EkbmMWTransportError.
std::uint32_t kbmMWFramePayloadSize(std::span<const std::uint8_t, kbmMWFrameHeaderSize> header,
                                    const TkbmMWTransportLimits& limits);
// Checks the trailer of a received payload; a mismatch raises EkbmMWTransportError.
void kbmMWCheckFrameCRC(std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t, kbmMWFrameCRCSize> trailer);
// The same with the payload's CRC-32 taken while it was read.
void kbmMWCheckFrameCRC(std::uint32_t payloadCRC,
                        std::span<const std::uint8_t, kbmMWFrameCRCSize> trailer);

// A whole frame in one buffer, for tests and fuzzing: the payload, or EkbmMWTransportError
// when the buffer is not exactly one valid frame.
TBytes kbmMWDecodeFrame(std::span<const std::uint8_t> frame, bool verifyTransfer,
                        const TkbmMWTransportLimits& limits);
TBytes kbmMWEncodeFrame(const TBytes& payload, bool verifyTransfer,
                        const TkbmMWTransportLimits& limits);
