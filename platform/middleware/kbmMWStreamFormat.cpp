#include "kbmMWStreamFormat.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// A compressor at zlib's default level for a message of the given size. Its window and hash
// table are no larger than the message needs: for a request of a hundred bytes a few kilobytes
// to set up instead of the 256 KB of the defaults, which took longer than compressing. From
// about 32 KB on they are the defaults. Every zlib reader inflates what it writes.
struct DeflateStream {
  z_stream z{};
  explicit DeflateStream(std::size_t messageSize) {
    // zlib finds matches within its window less the 262 bytes it looks ahead.
    constexpr std::size_t kLookahead = 262;
    int windowBits = 9;
    while (windowBits < 15 && (std::size_t{1} << windowBits) < messageSize + kLookahead)
      ++windowBits;
    const int memLevel = windowBits - 7;  // zlib's default, 8, with the largest window
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw EkbmMWTransportError("Cannot start compression");
  }
  ~DeflateStream() { deflateEnd(&z); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
};

// The mark and the zlib stream of head and body, one after the other.
TBytes Deflate(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {}) {
  DeflateStream s(head.size() + body.size());
  TBytes out(1 + deflateBound(&s.z, static_cast<uLong>(head.size() + body.size())));
  out[0] = kZippedMark;
  s.z.next_out = out.data() + 1;
  s.z.avail_out = static_cast<uInt>(out.size() - 1);
  if (!head.empty()) {
    s.z.next_in = const_cast<Bytef*>(head.data());
    s.z.avail_in = static_cast<uInt>(head.size());
    if (deflate(&s.z, Z_NO_FLUSH) != Z_OK)
      throw EkbmMWTransportError("Compression failed");
  }
  s.z.next_in = const_cast<Bytef*>(body.data());
  s.z.avail_in = static_cast<uInt>(body.size());
  if (deflate(&s.z, Z_FINISH) != Z_STREAM_END)
    throw EkbmMWTransportError("Compression failed");
  out.resize(1 + s.z.total_out);
  return out;
}

// Inflates the zlib stream after the mark; more than the limit, a damaged stream or bytes after
// its end raise. The output grows as the stream inflates, each larger buffer reserved before it
// is allocated and the one it replaces given back after.
TBytes Inflate(const TBytes& payload, std::uint32_t maxInflated,
               TkbmMWMemoryReservation* reservation) {
  // The first buffer: a request of the usual size inflates into it whole.
  constexpr std::size_t kFirstBuffer = 4096;
  InflateStream s;
  s.z.next_in = const_cast<Bytef*>(payload.data() + 1);
  s.z.avail_in = static_cast<uInt>(payload.size() - 1);
  TBytes out;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= maxInflated)
        throw EkbmMWTransportError(
            Format("Compressed message inflates beyond the limit of %u bytes", maxInflated));
      const std::size_t before = out.capacity();
      const std::size_t size = kbmMWNextBufferSize(out.size(), kFirstBuffer, maxInflated);
      kbmMWReserve(reservation, size);
      out.reserve(size);
      kbmMWRelease(reservation, before);
      out.resize(size);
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

#if defined(__x86_64__)
// CRC-32 of whole 16-byte blocks by carry-less multiplication: four 128-bit lanes folded forward
// 64 bytes at a time, folded into one, reduced to 64 and then 32 bits (Barrett). About two and a
// half times zlib's table-driven speed on a processor with PCLMULQDQ. The constants are powers
// of x modulo the CRC-32 polynomial, bit-reflected: x^(512+32) and x^(512-32) fold 64 bytes,
// x^(128+32) and x^(128-32) fold 16, x^64 the last 64 bits; then the polynomial and its
// Barrett quotient. "crc" and the result are the register without zlib's inversions.
#define KBMMW_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
// Where the processor multiplies four lanes in one instruction (VPCLMULQDQ on 512-bit
// registers), long data is first folded 256 bytes at a time in four such registers, about four
// times as fast again: x^(2048+32) and x^(2048-32) fold 256 bytes.
#define KBMMW_WIDE_CLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// The 64 bytes of state the folding carries: four 128-bit lanes in the order of the data.
struct FoldLanes {
  __m128i Lane[4];
};

KBMMW_CLMUL_TARGET inline __m128i LoadBlock(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KBMMW_CLMUL_TARGET inline __m128i FoldInto(__m128i lane, __m128i constants, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                                     _mm_clmulepi64_si128(lane, constants, 0x11)),
                       next);
}

KBMMW_WIDE_CLMUL_TARGET inline __m512i LoadWideBlock(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}

KBMMW_WIDE_CLMUL_TARGET inline __m512i WideFoldInto(__m512i lanes, __m512i constants,
                                                    __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96);
}

// Folds the data from p, size bytes (at least 256), 256 bytes at a time; what is left (under 256
// bytes) is for the caller. Returns the state and moves p and size past what was folded.
KBMMW_WIDE_CLMUL_TARGET FoldLanes WideFold(std::uint32_t crc, const std::uint8_t*& p,
                                           std::size_t& size) {
  const __m512i fold256 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a,
                                           0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a);
  const __m512i fold64 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4,
                                          0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
  __m512i lanes1 = _mm512_xor_si512(
      LoadWideBlock(p),
      _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(crc)), 0));
  __m512i lanes2 = LoadWideBlock(p + 64);
  __m512i lanes3 = LoadWideBlock(p + 128);
  __m512i lanes4 = LoadWideBlock(p + 192);
  p += 256;
  size -= 256;
  for (; size >= 256; p += 256, size -= 256) {
    lanes1 = WideFoldInto(lanes1, fold256, LoadWideBlock(p));
    lanes2 = WideFoldInto(lanes2, fold256, LoadWideBlock(p + 64));
    lanes3 = WideFoldInto(lanes3, fold256, LoadWideBlock(p + 128));
    lanes4 = WideFoldInto(lanes4, fold256, LoadWideBlock(p + 192));
  }
  __m512i x = WideFoldInto(lanes1, fold64, lanes2);
  x = WideFoldInto(x, fold64, lanes3);
  x = WideFoldInto(x, fold64, lanes4);
  FoldLanes state;
  _mm512_storeu_si512(state.Lane, x);
  return state;
}

// Asked only where the 128-bit path is already known to be there.
bool HasWideCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}

// size: at least 64 and a multiple of 16.
KBMMW_CLMUL_TARGET std::uint32_t FoldedCRC32(std::uint32_t crc, const std::uint8_t* p,
                                             std::size_t size) {
  const __m128i fold64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i fold16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i fold8 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i barrett = _mm_set_epi64x(0x1F7011641, 0x1DB710641);

  FoldLanes state;
  if (size >= 256 && HasWideCarrylessMultiply()) {
    state = WideFold(crc, p, size);
  } else {
    state = {{_mm_xor_si128(LoadBlock(p), _mm_cvtsi32_si128(static_cast<int>(crc))),
              LoadBlock(p + 16), LoadBlock(p + 32), LoadBlock(p + 48)}};
    p += 64;
    size -= 64;
  }
  auto& [lane1, lane2, lane3, lane4] = state.Lane;
  for (; size >= 64; p += 64, size -= 64) {
    lane1 = FoldInto(lane1, fold64, LoadBlock(p));
    lane2 = FoldInto(lane2, fold64, LoadBlock(p + 16));
    lane3 = FoldInto(lane3, fold64, LoadBlock(p + 32));
    lane4 = FoldInto(lane4, fold64, LoadBlock(p + 48));
  }
  __m128i x = FoldInto(lane1, fold16, lane2);
  x = FoldInto(x, fold16, lane3);
  x = FoldInto(x, fold16, lane4);
  for (; size >= 16; p += 16, size -= 16)
    x = FoldInto(x, fold16, LoadBlock(p));

  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, fold16, 0x10));
  const __m128i high = _mm_srli_si128(x, 4);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), fold8, 0x00), high);
  const __m128i whole = x;
  x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, whole), 1));
}

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

// zlib's CRC-32 of what the folded one leaves: short data and the tail under 16 bytes.
std::uint32_t TableCRC32(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
  // crc32 takes at most uInt bytes at a time.
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < size; at += kStep)
    crc = static_cast<std::uint32_t>(
        crc32(crc, p + at, static_cast<uInt>(std::min(kStep, size - at))));
  return crc;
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
  return kbmMWCRC32(0, data);
}

std::uint32_t kbmMWCRC32(std::uint32_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t size = data.size();
#if defined(__x86_64__)
  if (size >= 64 && HasCarrylessMultiply()) {
    const std::size_t blocks = size & ~std::size_t{15};
    crc = ~FoldedCRC32(~crc, p, blocks);
    p += blocks;
    size -= blocks;
  }
#endif
  return TableCRC32(crc, p, size);
}

bool kbmMWWorthCompressing(std::span<const std::uint8_t> message) {
  return kbmMWWorthCompressing(message, {});
}

bool kbmMWWorthCompressing(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  // Below this size the whole message is compressed without asking.
  constexpr std::size_t kSmallMessage = 4096;
  // Slices of the sample, spread evenly from the start to the end of the message.
  constexpr std::size_t kSlices = 16;
  constexpr std::size_t kSliceSize = 256;
  // Order-0 entropy, in bits per byte, above which deflate gains only a few percent: a 4 KB
  // sample of random bytes measures about 7.95, compressed images about the same, text 4 to 6.
  constexpr double kIncompressibleBits = 7.6;
  const std::size_t size = head.size() + body.size();
  if (size < kSmallMessage)
    return true;
  std::array<std::uint32_t, 256> counts{};
  // Counts the bytes of the message from position at on, a slice long, in whichever pieces
  // they lie.
  const auto countSlice = [&](std::size_t at) {
    std::size_t left = kSliceSize;
    if (at < head.size()) {
      const std::size_t inHead = std::min(left, head.size() - at);
      for (const std::uint8_t byte : head.subspan(at, inHead))
        ++counts[byte];
      at += inHead;
      left -= inHead;
    }
    if (left > 0)
      for (const std::uint8_t byte : body.subspan(at - head.size(), left))
        ++counts[byte];
  };
  const std::size_t stride = (size - kSliceSize) / (kSlices - 1);
  for (std::size_t slice = 0; slice < kSlices; ++slice)
    countSlice(slice * stride);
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
  return kbmMWEncodePayloadPieces({std::move(message), {}}, format).Head;
}

TkbmMWMessagePieces kbmMWEncodePayloadPieces(TkbmMWMessagePieces message,
                                             TkbmMWStreamFormatKind format) {
  if (format != TkbmMWStreamFormatKind::Zipped)
    return message;
  const TBytes& first = message.Head.empty() ? message.Body : message.Head;
  // A message beginning with the mark would be taken for a compressed one: it is compressed.
  if ((first.empty() || first[0] != kZippedMark) &&
      !kbmMWWorthCompressing(message.Head, message.Body))
    return message;
  return {Deflate(message.Head, message.Body), {}};
}

TBytes kbmMWDecodePayload(TBytes payload, TkbmMWStreamFormatKind format,
                          const TkbmMWTransportLimits& limits,
                          TkbmMWMemoryReservation* reservation) {
  if (format != TkbmMWStreamFormatKind::Zipped || payload.empty() || payload[0] != kZippedMark)
    return payload;
  TBytes message = Inflate(payload, limits.MaxInflatedSize, reservation);
  const std::size_t wire = payload.capacity();
  TBytes().swap(payload);
  kbmMWRelease(reservation, wire);
  return message;
}

TkbmMWFrameHeaderBytes kbmMWFrameHeaderBytes(std::size_t payloadSize,
                                             const TkbmMWTransportLimits& limits) {
  if (payloadSize > limits.MaxFrameSize)
    throw EkbmMWTransportError(Format("Message of %u bytes exceeds the frame limit of %u bytes",
                                      payloadSize, limits.MaxFrameSize));
  return BigEndian(static_cast<std::uint32_t>(payloadSize));
}

TkbmMWFrameTrailerBytes kbmMWFrameTrailerBytes(std::span<const std::uint8_t> payload) {
  return kbmMWFrameTrailerBytes(kbmMWCRC32(payload));
}

TkbmMWFrameTrailerBytes kbmMWFrameTrailerBytes(std::uint32_t payloadCRC) {
  return BigEndian(payloadCRC);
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
  kbmMWCheckFrameCRC(kbmMWCRC32(payload), trailer);
}

void kbmMWCheckFrameCRC(std::uint32_t payloadCRC,
                        std::span<const std::uint8_t, kbmMWFrameCRCSize> trailer) {
  if (GetU32(trailer.data()) != payloadCRC)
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
