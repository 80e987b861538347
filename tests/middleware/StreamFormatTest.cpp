#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <random>
#include <vector>

#include "RandomBytes.h"
#include "RecordingReservation.h"
#include "kbmMWMessage.h"
#include "kbmMWStreamFormat.h"

namespace {

using testsupport::RandomBytes;

TBytes Text(std::string_view s) {
  return TBytes(s.begin(), s.end());
}

// An answer's first bytes followed by a 200 KB photo of random bytes: a message that would not
// shrink.
TBytes AnswerWithRandomPhoto(std::uint32_t seed) {
  TBytes answer = Text("A\x01\x01");
  const TBytes photo = RandomBytes(200 * 1024, seed);
  answer.insert(answer.end(), photo.begin(), photo.end());
  return answer;
}

// 50 KB of random bytes that begin with the compression mark.
TBytes RandomBeginningWithTheMark(std::uint32_t seed) {
  TBytes bytes = RandomBytes(50 * 1024, seed);
  bytes[0] = 'Z';
  return bytes;
}

// At least the given number of bytes of a guest list: text that compresses well.
std::string GuestListText(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += "guest " + std::to_string(i) + " Ivanova, privilege Gold; ";
  return text;
}

TEST(StreamFormatTest, Crc32OfTheCheckString) {
  EXPECT_EQ(kbmMWCRC32(Text("123456789")), 0xCBF43926u);
  EXPECT_EQ(kbmMWCRC32({}), 0u);
}

// The checksum is zlib's CRC-32 for every length around the block sizes of its faster paths (16,
// 64 and 256 bytes), at every alignment, on random bytes and on runs of one byte.
TEST(StreamFormatTest, Crc32EqualsZlibsForEveryLengthAndAlignment) {
  const TBytes noise = RandomBytes(300 * 1024 + 64, 7);
  const TBytes ones(noise.size(), 0xFF);
  const std::size_t lengths[] = {0,    1,    15,   16,   17,   31,    32,    48,     63,
                                 64,   65,   79,   80,   81,   127,   128,   129,    191,
                                 192,  255,  256,  257,  271,  319,   320,   321,    447,
                                 448,  511,  512,  513,  767,  768,   1000,  1023,   1024,
                                 1025, 4095, 4096, 4111, 4159, 65535, 65536, 200000, 300 * 1024};
  const TBytes* const inputs[] = {&noise, &ones};
  for (const TBytes* data : inputs)
    for (std::size_t offset = 0; offset < 16; ++offset)
      for (const std::size_t length : lengths) {
        const auto part = std::span(*data).subspan(offset, length);
        EXPECT_EQ(kbmMWCRC32(part), crc32(0, part.data(), static_cast<uInt>(part.size())))
            << "offset " << offset << ", length " << length;
      }
}

// A CRC-32 carried on piece by piece is the CRC-32 of the whole, whether a piece ends inside a
// 16-byte block of the faster path, on its edge or in the tail it leaves to the table.
TEST(StreamFormatTest, Crc32CarriedOverPiecesEqualsThatOfTheWhole) {
  const TBytes data = RandomBytes(1000, 11);
  const std::uint32_t whole = crc32(0, data.data(), static_cast<uInt>(data.size()));
  ASSERT_EQ(kbmMWCRC32(data), whole);
  // Where each piece after the first begins.
  const std::vector<std::vector<std::size_t>> splits = {
      {0},
      {1},
      {15},
      {16},
      {17},
      {63},
      {64},
      {65},
      {127},
      {500},
      {999},
      {1000},
      {1, 2, 3},
      {15, 16, 17},
      {63, 127, 191, 255},
      {1, 65},
      {17, 81, 145},
      {64, 128, 900},
      {100, 101, 999},
      {0, 0, 500, 500, 1000},
  };
  for (const auto& starts : splits) {
    SCOPED_TRACE(::testing::PrintToString(starts));
    std::uint32_t crc = 0;
    std::size_t from = 0;
    for (const std::size_t to : starts) {
      crc = kbmMWCRC32(crc, std::span(data).subspan(from, to - from));
      from = to;
    }
    crc = kbmMWCRC32(crc, std::span(data).subspan(from));
    EXPECT_EQ(crc, whole);
  }
}

TEST(StreamFormatTest, FrameCRCTakenWhileReadingIsCheckedAgainstTheBigEndianTrailer) {
  const std::uint32_t crc = kbmMWCRC32(Text("123456789"));  // 0xCBF43926
  const std::array<std::uint8_t, 4> bigEndian{0xCB, 0xF4, 0x39, 0x26};
  EXPECT_NO_THROW(kbmMWCheckFrameCRC(crc, bigEndian));
  EXPECT_EQ(kbmMWFrameTrailerBytes(Text("123456789")), bigEndian);
  const std::array<std::uint8_t, 4> wrong[] = {
      {0x26, 0x39, 0xF4, 0xCB},  // little-endian
      {0xCB, 0xF4, 0x39, 0x27},  // one bit off
      {0x00, 0x00, 0x00, 0x00},
  };
  for (const auto& trailer : wrong) {
    SCOPED_TRACE(::testing::PrintToString(trailer));
    EXPECT_THROW(kbmMWCheckFrameCRC(crc, trailer), EkbmMWTransportError);
  }
}

TEST(StreamFormatTest, FrameRoundTripWithAndWithoutVerification) {
  const TkbmMWTransportLimits limits;
  for (bool verify : {false, true}) {
    for (const TBytes& payload : {TBytes{}, Text("x"), TBytes(100000, 0xAB)}) {
      const TBytes frame = kbmMWEncodeFrame(payload, verify, limits);
      EXPECT_EQ(frame.size(), 4 + payload.size() + (verify ? 4 : 0));
      EXPECT_EQ(kbmMWDecodeFrame(frame, verify, limits), payload);
    }
  }
}

TEST(StreamFormatTest, BadFramesAreRejected) {
  TkbmMWTransportLimits limits;
  limits.MaxFrameSize = 1000;
  const TBytes good = kbmMWEncodeFrame(Text("hello"), true, limits);
  TBytes badCrc = good;
  badCrc.back() ^= 1;
  TBytes badPayload = good;
  badPayload[5] ^= 0x20;
  TBytes trailing = good;
  trailing.push_back(0);
  const TBytes oversized{0x00, 0x00, 0x03, 0xE9};  // 1001 > limit
  const TBytes huge{0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* label;
    TBytes frame;
    const char* message;
  } cases[] = {
      {"empty", {}, "truncated"},
      {"short header", {0, 0}, "truncated"},
      {"truncated payload", TBytes(good.begin(), good.end() - 6), "truncated"},
      {"missing checksum", TBytes(good.begin(), good.end() - 4), "truncated"},
      {"wrong checksum", badCrc, "checksum"},
      {"damaged payload", badPayload, "checksum"},
      {"trailing bytes", trailing, "after the end"},
      {"over the limit", oversized, "exceeds"},
      {"length 4 GB", huge, "exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      kbmMWDecodeFrame(c.frame, true, limits);
      ADD_FAILURE() << "accepted";
    } catch (const EkbmMWTransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(kbmMWEncodeFrame(TBytes(1001), false, limits), EkbmMWTransportError);
}

TEST(StreamFormatTest, ZippedPayloadRoundTripAndPassThrough) {
  const TkbmMWTransportLimits limits;
  const TBytes message = Text(std::string(5000, 'a') + "end");
  const TBytes zipped = kbmMWEncodePayload(message, TkbmMWStreamFormatKind::Zipped);
  ASSERT_FALSE(zipped.empty());
  EXPECT_EQ(zipped[0], 'Z');
  EXPECT_LT(zipped.size(), message.size());
  EXPECT_EQ(kbmMWDecodePayload(zipped, TkbmMWStreamFormatKind::Zipped, limits), message);
  // A "ZIPPED" reader passes a payload without the mark on unchanged; "STANDARD" never inflates.
  EXPECT_EQ(kbmMWDecodePayload(message, TkbmMWStreamFormatKind::Zipped, limits), message);
  EXPECT_EQ(kbmMWDecodePayload(zipped, TkbmMWStreamFormatKind::Standard, limits), zipped);
  EXPECT_EQ(kbmMWEncodePayload(message, TkbmMWStreamFormatKind::Standard), message);
  EXPECT_EQ(kbmMWDecodePayload(kbmMWEncodePayload({}, TkbmMWStreamFormatKind::Zipped),
                               TkbmMWStreamFormatKind::Zipped, limits),
            TBytes{});
}

// The request a kiosk sends for a guest: about a hundred bytes that zlib cannot shorten.
TBytes LookupRequest() {
  TkbmMWRequest request;
  request.Service = "VORMEX_QUERYSERVICE";
  request.ServiceVersion = "kbmMW_1.0";
  request.Function = "GET_VIPCUSTOMERBYCARDDATA";
  request.ClientIdent = {"_resources_", "946", ""};
  request.Args = {Variant(std::string("1001"))};
  return EncodeRequest(request);
}

TEST(StreamFormatTest, ZippedSendsWhatWouldNotShrinkAsItIs) {
  const TkbmMWTransportLimits limits;
  const TBytes answerWithPhoto = AnswerWithRandomPhoto(11);
  const TBytes markFirst = RandomBeginningWithTheMark(12);
  TBytes halfZeros(100 * 1024, 0);
  const TBytes noise = RandomBytes(100 * 1024, 13);
  halfZeros.insert(halfZeros.end(), noise.begin(), noise.end());
  const std::string text = GuestListText(300 * 1024);
  struct Case {
    const char* label;
    TBytes message;
    bool compressed;
  } cases[] = {
      {"an answer carrying a random 200 KB photo", answerWithPhoto, false},
      {"random bytes beginning with the mark", markFirst, true},
      {"half zeros, half random", halfZeros, true},
      {"300 KB of text", Text(text), true},
      {"a short random message", RandomBytes(1000, 14), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TBytes payload = kbmMWEncodePayload(c.message, TkbmMWStreamFormatKind::Zipped);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0] == 'Z', c.compressed);
    if (c.compressed)
      EXPECT_LE(payload.size(), c.message.size() + 64);
    else
      EXPECT_EQ(payload, c.message);
    EXPECT_EQ(kbmMWDecodePayload(payload, TkbmMWStreamFormatKind::Zipped, limits), c.message);
  }
  // What compresses well still shrinks as much as zlib's default level makes it.
  const TBytes zipped = kbmMWEncodePayload(Text(text), TkbmMWStreamFormatKind::Zipped);
  uLongf bound = compressBound(static_cast<uLong>(text.size()));
  TBytes reference(bound);
  ASSERT_EQ(compress2(reference.data(), &bound, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  EXPECT_EQ(zipped.size(), 1 + bound);
}

// A short message is compressed with a window no larger than it needs: setting up zlib's default
// window and hash table took longer than compressing a kiosk's request. Any zlib reader inflates
// what it writes, and a long message gets zlib's default window.
TEST(StreamFormatTest, ShortMessagesAreCompressedWithAWindowToTheirSize) {
  const std::string text = GuestListText(300 * 1024);
  struct Case {
    const char* label;
    TBytes message;
    int windowBits;
  } cases[] = {
      {"a kiosk's guest lookup request", LookupRequest(), 9},
      {"4 KB of text", Text(text.substr(0, 4096)), 13},
      {"30 KB of text", Text(text.substr(0, 30 * 1024)), 15},
      {"300 KB of text", Text(text), 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TBytes payload = kbmMWEncodePayload(c.message, TkbmMWStreamFormatKind::Zipped);
    ASSERT_GE(payload.size(), 3u);
    ASSERT_EQ(payload[0], 'Z');
    // The zlib header's first byte holds the window's size as a power of two, less 8.
    EXPECT_EQ((payload[1] >> 4) + 8, c.windowBits);
    TBytes inflated(c.message.size());
    uLongf inflatedSize = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, payload.data() + 1,
                         static_cast<uLong>(payload.size() - 1)),
              Z_OK);
    EXPECT_EQ(inflated, c.message);
  }
}

// A message in pieces is encoded as the same message whole would be, wherever it is split; one
// that goes as it is keeps its pieces, not copies of them.
TEST(StreamFormatTest, MessageInPiecesIsEncodedAsTheWholeOne) {
  const TkbmMWTransportLimits limits;
  const TBytes answerWithPhoto = AnswerWithRandomPhoto(15);
  const TBytes markFirst = RandomBeginningWithTheMark(16);
  const std::string text = GuestListText(30 * 1024);
  const TBytes messages[] = {answerWithPhoto, markFirst, Text(text), RandomBytes(1000, 17), {}};
  for (const TBytes& message : messages)
    for (const std::size_t split :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, message.size() / 2, message.size()}) {
      if (split > message.size())
        continue;
      SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes split at " +
                   std::to_string(split));
      const TBytes head(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(split));
      const TBytes body(message.begin() + static_cast<std::ptrdiff_t>(split), message.end());
      EXPECT_EQ(kbmMWWorthCompressing(head, body), kbmMWWorthCompressing(message));
      for (const auto format : {TkbmMWStreamFormatKind::Standard, TkbmMWStreamFormatKind::Zipped}) {
        TkbmMWMessagePieces pieces{head, body};
        const std::uint8_t* bodyBytes = pieces.Body.data();
        const TkbmMWMessagePieces payload = kbmMWEncodePayloadPieces(std::move(pieces), format);
        TBytes joined = payload.Head;
        joined.insert(joined.end(), payload.Body.begin(), payload.Body.end());
        EXPECT_EQ(joined, kbmMWEncodePayload(message, format));
        EXPECT_EQ(kbmMWDecodePayload(joined, format, limits), message);
        if (!payload.Body.empty()) {
          EXPECT_EQ(payload.Body.data(), bodyBytes);
        }
      }
    }
}

TEST(StreamFormatTest, InflationIsBounded) {
  TkbmMWTransportLimits limits;
  limits.MaxInflatedSize = 1 << 20;
  const TBytes bomb = kbmMWEncodePayload(TBytes(8 << 20, 0), TkbmMWStreamFormatKind::Zipped);
  EXPECT_LT(bomb.size(), 64u * 1024);
  EXPECT_THROW(kbmMWDecodePayload(bomb, TkbmMWStreamFormatKind::Zipped, limits),
               EkbmMWTransportError);
  // Exactly at the limit still inflates.
  const TBytes atLimit(limits.MaxInflatedSize, 7);
  EXPECT_EQ(kbmMWDecodePayload(kbmMWEncodePayload(atLimit, TkbmMWStreamFormatKind::Zipped),
                               TkbmMWStreamFormatKind::Zipped, limits),
            atLimit);
}

// What a "ZIPPED" payload reserves follows what it inflates to, whatever the limit: never the
// limit up front, never much more than the message, and the payload itself is given back.
TEST(StreamFormatTest, InflationReservesWhatTheMessageInflatesTo) {
  TkbmMWTransportLimits limits;
  limits.MaxInflatedSize = 16 << 20;
  for (const std::size_t size : {std::size_t{150}, std::size_t{70000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const TBytes message(size, 'm');
    TBytes payload = kbmMWEncodePayload(message, TkbmMWStreamFormatKind::Zipped);
    const std::size_t wire = payload.capacity();
    TRecordingReservation recorded;
    recorded.Reserve(wire);  // as the server reserves the payload it reads
    EXPECT_EQ(
        kbmMWDecodePayload(std::move(payload), TkbmMWStreamFormatKind::Zipped, limits, &recorded),
        message);
    EXPECT_GE(recorded.Held, size);
    EXPECT_LE(recorded.Held, std::max<std::size_t>(4096, 2 * size));
    // The payload, and the last two buffers while one replaces the other.
    EXPECT_LE(recorded.Peak, wire + std::max<std::size_t>(8192, 3 * size));
  }
  // The limit is still the limit.
  TRecordingReservation bomb;
  EXPECT_THROW(
      kbmMWDecodePayload(kbmMWEncodePayload(TBytes(32 << 20, 0), TkbmMWStreamFormatKind::Zipped),
                         TkbmMWStreamFormatKind::Zipped, limits, &bomb),
      EkbmMWTransportError);
  EXPECT_LE(bomb.Peak, 24u << 20);
}

TEST(StreamFormatTest, DamagedZlibStreamsAreRejected) {
  const TkbmMWTransportLimits limits;
  const TBytes zipped =
      kbmMWEncodePayload(Text(std::string(3000, 'q')), TkbmMWStreamFormatKind::Zipped);
  TBytes truncated(zipped.begin(), zipped.begin() + static_cast<long>(zipped.size() / 2));
  TBytes trailing = zipped;
  trailing.push_back(1);
  TBytes garbage{'Z'};
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i)
    garbage.push_back(static_cast<std::uint8_t>(random()));
  for (const TBytes& bad : {truncated, trailing, garbage, TBytes{'Z'}})
    EXPECT_THROW(kbmMWDecodePayload(bad, TkbmMWStreamFormatKind::Zipped, limits),
                 EkbmMWTransportError);
}

TEST(StreamFormatTest, FormatNames) {
  EXPECT_EQ(kbmMWStreamFormatByName("ZIPPED"), TkbmMWStreamFormatKind::Zipped);
  EXPECT_EQ(kbmMWStreamFormatByName("standard"), TkbmMWStreamFormatKind::Standard);
  EXPECT_THROW(kbmMWStreamFormatByName("XML"), EkbmMWException);
}

}  // namespace
