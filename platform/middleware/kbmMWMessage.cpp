/*
 * Turns variants, requests and answers into the byte layout the header describes, and back.
 * Writing goes through TByteWriter. Reading goes through Decoder, which pairs the byte reader with
 * an optional memory reservation charged before each allocation. DecodeWhole wraps each decode so
 * that leftover bytes fail the message, and it prefixes any protocol error with the kind of
 * message. An answer is encoded either as one buffer or as a head plus its untouched result
 * stream.
 */
#include "kbmMWMessage.h"

#include "kbmBinaryIO.h"

namespace {

using Reader = kbm_detail::TByteReader<EkbmMWProtocolError>;
using kbm_detail::TByteWriter;

// ReadHeader refuses a message whose mark or version differs, so feeding a request to DecodeAnswer
// fails with "Not an answer".
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::uint8_t kRequestMark = 'Q';
constexpr std::uint8_t kAnswerMark = 'A';

// Stable kind codes of the encoding; never renumber.
enum Kind : std::uint8_t {
  kEmpty = 0,
  kNull = 1,
  kBoolean = 2,
  kInteger = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kDate = 7,
  kBytes = 8,
  kArray = 9,
};

// The text goes out as a 32-bit length and its bytes; what names the field in any error.
void WriteText(TByteWriter& out, const std::string& text, std::string_view what) {
  out.Block<EkbmMWProtocolError>(text.data(), text.size(), what);
}

// depth counts enclosing arrays and is refused at the same bound the decoder uses, so an array at
// depth 63 is written but one at depth 64 throws: 64 levels in all.
void WriteVariant(TByteWriter& out, const Variant& value, int depth) {
  switch (value.VarType()) {
    case TVarType::varEmpty:
      out.U8(kEmpty);
      return;
    case TVarType::varNull:
      out.U8(kNull);
      return;
    case TVarType::varBoolean:
      out.U8(kBoolean);
      out.U8(value.AsBoolean() ? 1 : 0);
      return;
    case TVarType::varInteger:
      out.U8(kInteger);
      out.I32(value.AsInteger());
      return;
    case TVarType::varInt64:
      out.U8(kInt64);
      out.I64(value.AsInt64());
      return;
    case TVarType::varDouble:
      out.U8(kDouble);
      out.F64(value.AsDouble());
      return;
    case TVarType::varString:
      out.U8(kString);
      WriteText(out, value.AsString(), "Text value");
      return;
    case TVarType::varDate:
      out.U8(kDate);
      // A date-time travels as its underlying double, so it decodes to exactly the same value.
      out.F64(value.AsDateTime().Value);
      return;
    case TVarType::varBytes: {
      out.U8(kBytes);
      const TBytes bytes = value.AsBytes();
      out.Block<EkbmMWProtocolError>(bytes.data(), bytes.size(), "Byte value");
      return;
    }
    case TVarType::varArray: {
      if (depth >= kbmMWMaxVariantDepth)
        throw EkbmMWProtocolError("Variant arrays nested too deeply");
      const TVariantArray& items = value.AsArray();
      // The element count is sent as a u32, so longer arrays cannot be encoded.
      if (items.size() > UINT32_MAX)
        throw EkbmMWProtocolError("Variant array too long");
      out.U8(kArray);
      out.U32(static_cast<std::uint32_t>(items.size()));
      for (const Variant& item : items)
        WriteVariant(out, item, depth + 1);
      return;
    }
  }
}

// A heap block's bookkeeping beside the bytes asked for, counted with each text, byte block and
// list a request decodes to.
constexpr std::size_t kAllocationOverhead = 16;
// What an array variant holds besides its elements: the list and its shared owner.
constexpr std::size_t kArrayHolder =
    sizeof(TVariantArray) + 2 * sizeof(void*) + kAllocationOverhead;

// The message reader with the reservation that each allocation it makes is asked of first.
struct Decoder {
  Reader& In;
  // Null when decoding answers, since DecodeAnswer passes none.
  TkbmMWMemoryReservation* Reservation;

  // A block copied into a text or byte array, its bytes reserved once they are known to be there.
  template <typename Value>
  Value Block(std::string_view what) {
    // The reservation is charged only after the reader has the bytes, so a large length field with
    // no data behind it fails before anything is reserved. A 3-byte text reserves 3 + 16 = 19
    // bytes, and an empty block reserves nothing.
    const auto bytes = In.Block(what);
    if (!bytes.empty())
      kbmMWReserve(Reservation, bytes.size() + kAllocationOverhead);
    return Value(bytes.begin(), bytes.end());
  }
  std::string Text(std::string_view what) { return Block<std::string>(what); }
  // A list of count variants, its room reserved and allocated before they are read.
  TVariantArray Items(std::uint32_t count, int depth) {
    TVariantArray items;
    if (count > 0) {
      // The room is reserved before the vector allocates, so the reservation can refuse first.
      // Callers have already checked count against the remaining bytes, which bounds it by the
      // input size.
      kbmMWReserve(Reservation, count * sizeof(Variant) + kAllocationOverhead);
      items.reserve(count);
    }
    for (std::uint32_t i = 0; i < count; ++i)
      items.push_back(ReadVariant(depth));
    return items;
  }

  Variant ReadVariant(int depth) {
    const std::uint8_t kind = In.U8("variant kind");
    switch (kind) {
      case kEmpty:
        return Variant();
      case kNull:
        return Variant::Null();
      case kBoolean:
        return Variant(In.Bool("boolean"));
      case kInteger:
        return Variant(In.I32("integer"));
      case kInt64:
        return Variant(In.I64("64-bit integer"));
      case kDouble:
        return Variant(In.F64("float"));
      case kString:
        return Variant(Text("text"));
      case kDate:
        return Variant(TDateTime{In.F64("date-time")});
      case kBytes:
        return Variant(Block<TBytes>("bytes"));
      case kArray: {
        if (depth >= kbmMWMaxVariantDepth)
          In.Fail("Variant arrays nested too deeply");
        const std::uint32_t count = In.U32("array length");
        // Every element takes at least its kind byte.
        if (count > In.Remaining())
          In.Fail("Array length " + std::to_string(count) + " does not fit the data");
        // The holder of the array is charged even when the array is empty.
        kbmMWReserve(Reservation, kArrayHolder);
        return Variant(Items(count, depth + 1));
      }
      // Any kind code from 10 upward is refused.
      default:
        In.Fail("Unknown variant kind " + std::to_string(kind));
    }
  }
};

void WriteHeader(TByteWriter& out, std::uint8_t mark) {
  out.U8(mark);
  out.U8(kProtocolVersion);
}

void ReadHeader(Reader& in, std::uint8_t mark, const char* notThat) {
  if (in.U8("message kind") != mark)
    in.Fail(notThat);
  const std::uint8_t version = in.U8("protocol version");
  if (version != kProtocolVersion)
    in.Fail("Unsupported protocol version " + std::to_string(version));
}

// Runs a decoder over the whole input; bytes left over make the message malformed.
template <typename Decode>
auto DecodeWhole(std::span<const std::uint8_t> bytes, const char* what, Decode decode) {
  // Only protocol errors are rewrapped, as in "Malformed request: ...". Exceptions raised by the
  // reservation pass unchanged.
  Reader in(bytes);
  try {
    auto result = decode(in);
    // For example, "3 bytes after the request".
    if (!in.AtEnd())
      in.Fail(std::to_string(in.Remaining()) + " bytes after the " + what);
    return result;
  } catch (const EkbmMWProtocolError& e) {
    throw EkbmMWProtocolError(std::string("Malformed ") + what + ": " + e.Message());
  }
}

}  // namespace

TBytes EncodeVariant(const Variant& value) {
  TBytes bytes;
  TByteWriter out(bytes);
  WriteVariant(out, value, 0);
  return bytes;
}

Variant DecodeVariant(std::span<const std::uint8_t> bytes, TkbmMWMemoryReservation* reservation) {
  return DecodeWhole(bytes, "variant", [reservation](Reader& in) {
    return Decoder{in, reservation}.ReadVariant(0);
  });
}

TBytes EncodeRequest(const TkbmMWRequest& request) {
  TBytes bytes;
  TByteWriter out(bytes);
  WriteHeader(out, kRequestMark);
  WriteText(out, request.Service, "Service name");
  WriteText(out, request.ServiceVersion, "Service version");
  WriteText(out, request.Function, "Function name");
  WriteText(out, request.ClientIdent.Username, "User name");
  WriteText(out, request.ClientIdent.Password, "Password");
  WriteText(out, request.ClientIdent.Token, "Token");
  // The argument count is sent as a u32, like an array length.
  if (request.Args.size() > UINT32_MAX)
    throw EkbmMWProtocolError("Too many arguments");
  out.U32(static_cast<std::uint32_t>(request.Args.size()));
  for (const Variant& arg : request.Args)
    WriteVariant(out, arg, 0);
  return bytes;
}

TkbmMWRequest DecodeRequest(std::span<const std::uint8_t> bytes,
                            TkbmMWMemoryReservation* reservation) {
  return DecodeWhole(bytes, "request", [reservation](Reader& in) {
    ReadHeader(in, kRequestMark, "Not a request");
    Decoder decoder{in, reservation};
    TkbmMWRequest request;
    request.Service = decoder.Text("service name");
    request.ServiceVersion = decoder.Text("service version");
    request.Function = decoder.Text("function name");
    request.ClientIdent.Username = decoder.Text("user name");
    request.ClientIdent.Password = decoder.Text("password");
    request.ClientIdent.Token = decoder.Text("token");
    // The same fit check as for arrays, since each argument takes at least its kind byte. Each
    // argument starts again at depth 0, so each one gets the full nesting allowance.
    const std::uint32_t count = in.U32("argument count");
    if (count > in.Remaining())
      in.Fail("Argument count " + std::to_string(count) + " does not fit the data");
    request.Args = decoder.Items(count, 0);
    return request;
  });
}

namespace {

// Everything of an answer up to its result stream's bytes: the head of its message.
TBytes EncodeAnswerHead(const TkbmMWAnswer& answer, std::size_t reserve) {
  TBytes bytes;
  bytes.reserve(reserve);
  TByteWriter out(bytes);
  WriteHeader(out, kAnswerMark);
  out.U8(answer.Ok ? 1 : 0);
  if (answer.Ok)
    WriteVariant(out, answer.Result, 0);
  else
    WriteText(out, answer.ErrorMessage, "Error message");
  out.BlockLength<EkbmMWProtocolError>(answer.ResultStream.size(), "Result stream");
  return bytes;
}

}  // namespace

// The 64 bytes leave room for the header, status and a small result; a larger result variant just
// grows the buffer.
TBytes EncodeAnswer(const TkbmMWAnswer& answer) {
  // The result stream (a photo, say) is most of an answer: one allocation holds it all.
  TBytes bytes =
      EncodeAnswerHead(answer, 64 + answer.ErrorMessage.size() + answer.ResultStream.size());
  bytes.insert(bytes.end(), answer.ResultStream.begin(), answer.ResultStream.end());
  return bytes;
}

TkbmMWMessagePieces EncodeAnswerPieces(TkbmMWAnswer&& answer) {
  TBytes head = EncodeAnswerHead(answer, 64 + answer.ErrorMessage.size());
  // The result stream is moved, not copied, into the body.
  return {std::move(head), std::move(answer.ResultStream)};
}

TkbmMWAnswer DecodeAnswer(std::span<const std::uint8_t> bytes) {
  return DecodeWhole(bytes, "answer", [](Reader& in) {
    ReadHeader(in, kAnswerMark, "Not an answer");
    TkbmMWAnswer answer;
    answer.Ok = in.Bool("answer status");
    if (answer.Ok)
      answer.Result = Decoder{in, nullptr}.ReadVariant(0);
    else
      answer.ErrorMessage = in.Text("error message");
    answer.ResultStream = in.Bytes("result stream");
    return answer;
  });
}
