#include "kbmMWStreamFormat.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace {

constexpr std::uint8_t kZippedMark = 'Z';

std::array<std::uint8_t, 4> BigEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct InflateStream {
  z_stream z{};
  InflateStream() {
    if (inflateInit(&z) != Z_OK)
      throw EkbmMWTransportError("Cannot start decompression");
  }
  ~InflateStream() { inflateEnd(&z); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

struct DeflateStream {
  z_stream z{};
  DeflateStream() {
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
      throw EkbmMWTransportError("Cannot start compression");
  }
  ~DeflateStream() { deflateEnd(&z); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
};

TBytes Deflate(const TBytes& message) {
  DeflateStream s;
  TBytes out(1 + deflateBound(&s.z, static_cast<uLong>(message.size())));
  out[0] = kZippedMark;
  s.z.next_in = const_cast<Bytef*>(message.data());
  s.z.avail_in = static_cast<uInt>(message.size());
  s.z.next_out = out.data() + 1;
  s.z.avail_out = static_cast<uInt>(out.size() - 1);
  if (deflate(&s.z, Z_FINISH) != Z_STREAM_END)
    throw EkbmMWTransportError("Compression failed");
  out.resize(1 + s.z.total_out);
  return out;
}

// Inflates the zlib stream after the mark; more than the limit, a damaged stream or bytes after
// its end raise.
TBytes Inflate(const TBytes& payload, std::uint32_t maxInflated) {
  InflateStream s;
  s.z.next_in = const_cast<Bytef*>(payload.data() + 1);
  s.z.avail_in = static_cast<uInt>(payload.size() - 1);
  TBytes out;
  std::size_t produced = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= maxInflated)
        throw EkbmMWTransportError(
            Format("Compressed message inflates beyond the limit of %u bytes", maxInflated));
      out.resize(std::min<std::size_t>(out.size() + std::max(kChunk, out.size()), maxInflated));
    }
    s.z.next_out = out.data() + produced;
    s.z.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    produced = out.size() - s.z.avail_out;
    if (rc == Z_STREAM_END)
      break;
    if (rc == Z_BUF_ERROR && s.z.avail_in == 0)
      throw EkbmMWTransportError("Compressed message truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw EkbmMWTransportError("Compressed message damaged");
  }
  if (s.z.avail_in != 0)
    throw EkbmMWTransportError("Bytes after the end of the compressed message");
  out.resize(produced);
  return out;
}

}  // namespace

TkbmMWStreamFormatKind kbmMWStreamFormatByName(const std::string& name) {
  if (SameText(name, "STANDARD"))
    return TkbmMWStreamFormatKind::Standard;
  if (SameText(name, "ZIPPED"))
    return TkbmMWStreamFormatKind::Zipped;
  throw EkbmMWException(Format("Unknown stream format '%s'", name));
}

std::uint32_t kbmMWCRC32(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most uInt bytes at a time.
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < data.size(); at += kStep) {
    const std::size_t n = std::min(kStep, data.size() - at);
    crc = crc32(crc, data.data() + at, static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

bool kbmMWWorthCompressing(std::span<const std::uint8_t> message) {
  // Below this size the whole message is compressed without asking.
  constexpr std::size_t kSmallMessage = 4096;
  // Slices of the sample, spread evenly from the start to the end of the message.
  constexpr std::size_t kSlices = 16;
  constexpr std::size_t kSliceSize = 256;
  // Order-0 entropy, in bits per byte, above which deflate gains only a few percent: a 4 KB
  // sample of random bytes measures about 7.95, compressed images about the same, text 4 to 6.
  constexpr double kIncompressibleBits = 7.6;
  if (message.size() < kSmallMessage)
    return true;
  std::array<std::uint32_t, 256> counts{};
  const std::size_t stride = (message.size() - kSliceSize) / (kSlices - 1);
  for (std::size_t slice = 0; slice < kSlices; ++slice)
    for (const std::uint8_t byte : message.subspan(slice * stride, kSliceSize))
      ++counts[byte];
  constexpr double total = kSlices * kSliceSize;
  double bits = 0;
  for (const std::uint32_t count : counts)
    if (count != 0) {
      const double p = count / total;
      bits -= p * std::log2(p);
    }
  return bits < kIncompressibleBits;
}

TBytes kbmMWEncodePayload(TBytes message, TkbmMWStreamFormatKind format) {
  if (format != TkbmMWStreamFormatKind::Zipped)
    return message;
  // A message beginning with the mark would be taken for a compressed one: it is compressed.
  if ((message.empty() || message[0] != kZippedMark) && !kbmMWWorthCompressing(message))
    return message;
  return Deflate(message);
}

TBytes kbmMWDecodePayload(TBytes payload, TkbmMWStreamFormatKind format,
                          const TkbmMWTransportLimits& limits) {
  if (format == TkbmMWStreamFormatKind::Zipped && !payload.empty() && payload[0] == kZippedMark)
    return Inflate(payload, limits.MaxInflatedSize);
  return payload;
}

TkbmMWFrameHeaderBytes kbmMWFrameHeaderBytes(std::size_t payloadSize,
                                             const TkbmMWTransportLimits& limits) {
  if (payloadSize > limits.MaxFrameSize)
    throw EkbmMWTransportError(Format("Message of %u bytes exceeds the frame limit of %u bytes",
                                      payloadSize, limits.MaxFrameSize));
  return BigEndian(static_cast<std::uint32_t>(payloadSize));
}

TkbmMWFrameTrailerBytes kbmMWFrameTrailerBytes(std::span<const std::uint8_t> payload) {
  return BigEndian(kbmMWCRC32(payload));
}

TBytes kbmMWFrameHeader(std::size_t payloadSize, const TkbmMWTransportLimits& limits) {
  const auto header = kbmMWFrameHeaderBytes(payloadSize, limits);
  return TBytes(header.begin(), header.end());
}

TBytes kbmMWFrameTrailer(std::span<const std::uint8_t> payload) {
  const auto trailer = kbmMWFrameTrailerBytes(payload);
  return TBytes(trailer.begin(), trailer.end());
}

std::uint32_t kbmMWFramePayloadSize(std::span<const std::uint8_t, kbmMWFrameHeaderSize> header,
                                    const TkbmMWTransportLimits& limits) {
  const std::uint32_t size = GetU32(header.data());
  if (size > limits.MaxFrameSize)
    throw EkbmMWTransportError(
        Format("Frame of %u bytes exceeds the limit of %u bytes", size, limits.MaxFrameSize));
  return size;
}

void kbmMWCheckFrameCRC(std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t, kbmMWFrameCRCSize> trailer) {
  if (GetU32(trailer.data()) != kbmMWCRC32(payload))
    throw EkbmMWTransportError("Transfer verification failed: checksum mismatch");
}

TBytes kbmMWDecodeFrame(std::span<const std::uint8_t> frame, bool verifyTransfer,
                        const TkbmMWTransportLimits& limits) {
  if (frame.size() < kbmMWFrameHeaderSize)
    throw EkbmMWTransportError("Frame truncated");
  const std::size_t size = kbmMWFramePayloadSize(frame.first<kbmMWFrameHeaderSize>(), limits);
  const std::size_t expected =
      kbmMWFrameHeaderSize + size + (verifyTransfer ? kbmMWFrameCRCSize : 0);
  if (frame.size() < expected)
    throw EkbmMWTransportError("Frame truncated");
  if (frame.size() > expected)
    throw EkbmMWTransportError("Bytes after the end of the frame");
  const auto payload = frame.subspan(kbmMWFrameHeaderSize, size);
  if (verifyTransfer)
    kbmMWCheckFrameCRC(payload, frame.last<kbmMWFrameCRCSize>());
  return TBytes(payload.begin(), payload.end());
}

TBytes kbmMWEncodeFrame(const TBytes& payload, bool verifyTransfer,
                        const TkbmMWTransportLimits& limits) {
  TBytes frame = kbmMWFrameHeader(payload.size(), limits);
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (verifyTransfer) {
    const TBytes trailer = kbmMWFrameTrailer(payload);
    frame.insert(frame.end(), trailer.begin(), trailer.end());
  }
  return frame;
}
