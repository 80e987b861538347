/*
 * Checks the binary codec for Variant values, requests and answers. Every variant kind and whole
 * messages round-trip, and fixed byte sequences pin down the wire layout. Truncated or malformed
 * input raises EkbmMWProtocolError with a message starting "Malformed ", and nesting depth is
 * bounded on both encode and decode. A TRecordingReservation passed to the decoders records memory
 * that decoding reserves before allocating.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RecordingReservation.h"
#include "SampleValues.h"
#include "kbmMWMessage.h"

namespace {

using memtable_test::EveryKind;

// Deterministic test bytes; the i >> 11 term shifts the pattern every 2048 bytes, so long blocks
// do not simply repeat with period 256.
TBytes Pattern(std::size_t size) {
  TBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return bytes;
}

TEST(MessageCodec, EveryVariantKindRoundTrips) {
  // Type and value are compared separately so that a value that decodes as an equal value of
  // another type still fails.
  for (const Variant& value : EveryKind()) {
    const Variant decoded = DecodeVariant(EncodeVariant(value));
    EXPECT_EQ(decoded.VarType(), value.VarType()) << value.AsString();
    EXPECT_EQ(decoded, value) << VarTypeName(value.VarType());
  }
  // Equality cannot tell -0.0 from 0.0 or match a NaN, so the sign bit and NaN are checked
  // directly.
  const Variant negativeZero = DecodeVariant(EncodeVariant(Variant(-0.0)));
  EXPECT_TRUE(std::signbit(negativeZero.AsDouble()));
  EXPECT_TRUE(std::isnan(DecodeVariant(EncodeVariant(Variant(std::nan("")))).AsDouble()));
}

// The bytes on the wire are fixed: older and newer builds of client and server must agree.
TEST(MessageCodec, EncodingIsTheDocumentedLayout) {
  EXPECT_EQ(EncodeVariant(Variant()), (TBytes{0}));
  EXPECT_EQ(EncodeVariant(Variant::Null()), (TBytes{1}));
  EXPECT_EQ(EncodeVariant(Variant(true)), (TBytes{2, 1}));
  EXPECT_EQ(EncodeVariant(Variant(0x01020304)), (TBytes{3, 4, 3, 2, 1}));
  EXPECT_EQ(EncodeVariant(Variant(std::int64_t{-2})),
            (TBytes{4, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodeVariant(Variant(1.0)), (TBytes{5, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(EncodeVariant(Variant("OK")), (TBytes{6, 2, 0, 0, 0, 'O', 'K'}));
  EXPECT_EQ(EncodeVariant(Variant(TDateTime{2.0})), (TBytes{7, 0, 0, 0, 0, 0, 0, 0, 0x40}));
  EXPECT_EQ(EncodeVariant(Variant(TBytes{0xAB})), (TBytes{8, 1, 0, 0, 0, 0xAB}));
  EXPECT_EQ(EncodeVariant(Variant(TVariantArray{Variant(), Variant::Null()})),
            (TBytes{9, 2, 0, 0, 0, 0, 1}));
  // An answer holds a success flag, a result variant, an error text and a result stream, in that
  // order.
  const TBytes answer = EncodeAnswer({true, Variant("OK"), "", TBytes{7}});
  EXPECT_EQ(answer, (TBytes{'A', 1, 1, 6, 2, 0, 0, 0, 'O', 'K', 1, 0, 0, 0, 7}));
}

TEST(MessageCodec, RequestRoundTrips) {
  TkbmMWRequest request;
  // Non-ASCII client text and a 200 KiB block argument are included with every sample kind.
  request.Service = "VORMEX_QUERYSERVICE";
  request.ServiceVersion = "kbmMW_1.0";
  request.Function = "GET_VIPCUSTOMERBYCARDDATA";
  request.ClientIdent = {"кассир", "secret", "token-1"};
  request.Args = EveryKind();
  request.Args.push_back(Variant(Pattern(200 * 1024)));
  EXPECT_EQ(DecodeRequest(EncodeRequest(request)), request);

  // A default-constructed request, with every text and list empty, must also round-trip.
  const TkbmMWRequest empty;
  EXPECT_EQ(DecodeRequest(EncodeRequest(empty)), empty);
}

TEST(MessageCodec, AnswersRoundTripWithALargeResultStream) {
  // A 5 MiB result stream checks lengths well beyond 16 bits.
  const TkbmMWAnswer ok{true, Variant("OK"), "", Pattern(5 * 1024 * 1024)};
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(ok)), ok);

  const TkbmMWAnswer empty{true, Variant(), "", {}};
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(empty)), empty);

  const TkbmMWAnswer failed{false, Variant(), "Function 'X' not available", {}};
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(failed)), failed);
}

TEST(MessageCodec, EveryTruncationIsRefused) {
  // Every strict prefix of each message, from 0 bytes to one short of the whole, must be refused
  // by the variant decoder and by its message decoder.
  TkbmMWRequest request{"S", "V", "F", {"u", "p", "t"}, EveryKind()};
  const TBytes messages[] = {EncodeRequest(request),
                             EncodeAnswer({true, Variant(EveryKind()), "", TBytes{1, 2, 3}}),
                             EncodeAnswer({false, Variant(), "failure", TBytes{}})};
  for (const TBytes& whole : messages) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      const std::span<const std::uint8_t> part(whole.data(), size);
      EXPECT_THROW(DecodeVariant(part), EkbmMWProtocolError);
      // Requests begin with 'Q', answers with 'A', which selects the decoder.
      if (whole[0] == 'Q')
        EXPECT_THROW(DecodeRequest(part), EkbmMWProtocolError) << size;
      else
        EXPECT_THROW(DecodeAnswer(part), EkbmMWProtocolError) << size;
    }
  }
}

// A request with six empty texts and the given argument count, but no arguments.
TBytes EmptyRequestWithArgumentCount(std::uint32_t count) {
  // 'Q' and protocol byte 1, six four-byte lengths of zero, then the argument count written low
  // byte first, with no argument bytes after it.
  TBytes bytes{'Q', 1};
  bytes.resize(bytes.size() + 6 * 4, 0);
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  return bytes;
}

TEST(MessageCodec, MalformedMessagesAreRefusedWithAClearMessage) {
  struct Case {
    const char* name;
    TBytes bytes;
    TkbmMWAnswer (*decode)(std::span<const std::uint8_t>);
    const char* message;
  };
  // Wraps the variant and request decoders to the answer decoder's signature so that every case
  // fits one table.
  auto variant = [](std::span<const std::uint8_t> b) {
    DecodeVariant(b);
    return TkbmMWAnswer{};
  };
  auto request = [](std::span<const std::uint8_t> b) {
    DecodeRequest(b);
    return TkbmMWAnswer{};
  };
  const Case cases[] = {
      {"unknown kind", {10}, variant, "Unknown variant kind 10"},
      {"boolean byte", {2, 2}, variant, "invalid boolean byte 2"},
      {"left over", {0, 0}, variant, "1 bytes after the variant"},
      {"text length", {6, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, variant, "Truncated data: text"},
      {"array length", {9, 0xFF, 0xFF, 0xFF, 0x7F, 0}, variant, "does not fit the data"},
      {"answer mark", {'Q', 1, 1, 0, 0, 0, 0, 0}, DecodeAnswer, "Not an answer"},
      {"answer version",
       {'A', 2, 1, 0, 0, 0, 0, 0},
       DecodeAnswer,
       "Unsupported protocol version 2"},
      {"answer status", {'A', 1, 5, 0, 0, 0, 0, 0}, DecodeAnswer, "answer status: invalid"},
      {"request mark", {'A', 1}, request, "Not a request"},
      {"argument count", EmptyRequestWithArgumentCount(0xFFFFFFFF), request,
       "Argument count 4294967295 does not fit the data"},
  };
  for (const Case& c : cases) {
    try {
      c.decode(c.bytes);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EkbmMWProtocolError& e) {
      // rfind at position 0 checks that the message starts with "Malformed "; the case's fragment
      // may appear anywhere in it.
      EXPECT_EQ(e.Message().rfind("Malformed ", 0), 0u) << c.name << ": " << e.Message();
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.name << ": " << e.Message();
    }
  }
}

// Wraps the integer 1 in depth single-element arrays; depth 0 is the plain integer.
Variant Nested(int depth) {
  Variant value(1);
  for (int i = 0; i < depth; ++i)
    value = Variant(TVariantArray{value});
  return value;
}

TEST(MessageCodec, NestingIsBoundedBothWays) {
  // Exactly the maximum depth round-trips, and one level more is refused already by the encoder.
  const Variant deepest = Nested(kbmMWMaxVariantDepth);
  EXPECT_EQ(DecodeVariant(EncodeVariant(deepest)), deepest);
  EXPECT_THROW(EncodeVariant(Nested(kbmMWMaxVariantDepth + 1)), EkbmMWProtocolError);

  // A hostile message nests far deeper than any encoder would.
  TBytes hostile;
  for (int i = 0; i < 100000; ++i)
    hostile.insert(hostile.end(), {9, 1, 0, 0, 0});
  hostile.push_back(0);
  // The decoder must refuse this by its depth limit instead of recursing through 100,000 levels.
  EXPECT_THROW(DecodeVariant(hostile), EkbmMWProtocolError);
}

// What a request decodes to is reserved before it is allocated: its texts and byte blocks, and
// the slots of its argument lists, so that a small message of many empty values is seen for
// what it holds once decoded.
TEST(MessageCodec, DecodingReservesWhatTheRequestDecodesTo) {
  TkbmMWRequest request;
  request.Service = "QUERY";
  request.Function = std::string(3000, 'f');
  request.ClientIdent = {"_resources_", "946", ""};
  request.Args = {Variant(TBytes(70000, 1)), Variant(TVariantArray{Variant("x"), Variant(2)}),
                  Variant(std::string(500, 't'))};
  TRecordingReservation recorded;
  EXPECT_EQ(DecodeRequest(EncodeRequest(request), &recorded), request);
  // 3,000 + 70,000 + 500 bytes of texts and blocks, plus 5 variant slots: 3 arguments and the 2
  // elements of the inner array. Held may exceed this by under 1 KiB.
  const std::size_t values = 3000 + 70000 + 500 + 5 * sizeof(Variant);
  EXPECT_GE(recorded.Held, values);
  EXPECT_LT(recorded.Held, values + 1024);

  // 73,633 empty arguments: one byte each in the message, a slot of a list each decoded. Its
  // list is refused before it is allocated.
  TkbmMWRequest empties;
  empties.Args.resize(73633);
  const TBytes message = EncodeRequest(empties);
  // The limit is three times the message size, while the list needs 73,633 slots of
  // sizeof(Variant) each, so it is refused before anything is reserved.
  TRecordingReservation limited(3 * message.size());
  EXPECT_THROW(DecodeRequest(message, &limited), std::length_error);
  EXPECT_EQ(limited.Reservations, 0);
  TRecordingReservation unlimited;
  DecodeRequest(message, &unlimited);
  // Without a limit the reservation covers every argument slot.
  EXPECT_GE(unlimited.Held, 73633 * sizeof(Variant));

  // Arrays of empty arrays: each holds its list besides its slot.
  TBytes arrays{9, 0x10, 0x27, 0, 0};  // 10,000 elements
  for (int i = 0; i < 10000; ++i)
    arrays.insert(arrays.end(), {9, 0, 0, 0, 0});
  TRecordingReservation nested;
  DecodeVariant(arrays, &nested);
  // Each of the 10,000 inner arrays is charged for its own list object as well as its slot in the
  // outer array.
  EXPECT_GE(nested.Held, 10000 * (sizeof(Variant) + sizeof(TVariantArray)));
}

}  // namespace
