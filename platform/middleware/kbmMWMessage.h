// Request and answer messages of the middleware and the variant encoding they carry.
//
// Layout (integers little-endian; a text or byte block is a 32-bit length and the bytes):
//   variant:  kind u8, then by kind: 0 unassigned, 1 null (nothing); 2 boolean u8 0 or 1;
//             3 integer i32; 4 64-bit integer i64; 5 float and 7 date-time IEEE double;
//             6 text (UTF-8) and 8 bytes as a block; 9 array: count u32 and the elements
//   request:  "Q", protocol version u8 (1), service, service version, function, user name,
//             password, token (texts), argument count u32 and the arguments (variants)
//   answer:   "A", protocol version u8 (1), ok u8 0 or 1, then the result variant (ok) or the
//             error message text (not ok), then the result stream as a block
// A decoder takes exactly one message: anything malformed, truncated or left over raises
// EkbmMWProtocolError, and no decoder reads outside its input.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Classes.h"
#include "SysUtils.h"
#include "Variants.h"
#include "kbmMWRequestBudget.h"

// Who is calling: sent with every request.
struct TkbmMWClientIdentity {
  std::string Username;
  std::string Password;
  std::string Token;
  friend bool operator==(const TkbmMWClientIdentity&, const TkbmMWClientIdentity&) = default;
};

struct TkbmMWRequest {
  std::string Service;
  std::string ServiceVersion;
  std::string Function;
  TkbmMWClientIdentity ClientIdent;
  TVariantArray Args;
  friend bool operator==(const TkbmMWRequest&, const TkbmMWRequest&) = default;
};

struct TkbmMWAnswer {
  bool Ok = true;
  Variant Result;            // the function's answer when Ok
  std::string ErrorMessage;  // the failure's message when not Ok
  TBytes ResultStream;       // data returned with the answer (empty when there is none)
  friend bool operator==(const TkbmMWAnswer&, const TkbmMWAnswer&) = default;
};

// A message held as a head and a body that follow each other, so that a large body (an answer's
// result stream) is sent where it lies instead of being copied behind its head.
struct TkbmMWMessagePieces {
  TBytes Head;
  TBytes Body;
  std::size_t Size() const { return Head.size() + Body.size(); }
};

// Malformed message bytes, or a message too large to encode.
class EkbmMWProtocolError : public Exception {
 public:
  using Exception::Exception;
};

// Arrays inside arrays deeper than this are refused both ways, so a hostile message cannot
// exhaust the decoder's stack.
inline constexpr int kbmMWMaxVariantDepth = 64;

// The decoders of what a server receives ask the reservation, when one is given, before each
// allocation they make (texts, byte blocks, lists), so that a small message cannot make them
// allocate more than the reservation allows; what it raises passes through.
TBytes EncodeVariant(const Variant& value);
Variant DecodeVariant(std::span<const std::uint8_t> bytes,
                      TkbmMWMemoryReservation* reservation = nullptr);
TBytes EncodeRequest(const TkbmMWRequest& request);
TkbmMWRequest DecodeRequest(std::span<const std::uint8_t> bytes,
                            TkbmMWMemoryReservation* reservation = nullptr);
TBytes EncodeAnswer(const TkbmMWAnswer& answer);
// The same message in pieces: the result stream, taken over from the answer, is the body.
TkbmMWMessagePieces EncodeAnswerPieces(TkbmMWAnswer&& answer);
TkbmMWAnswer DecodeAnswer(std::span<const std::uint8_t> bytes);
