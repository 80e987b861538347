// Feeds arbitrary bytes to the middleware message decoders. A message the decoder accepts must
// encode back to exactly the same bytes; refusing it must be an EkbmMWProtocolError. Anything
// else (a crash, a sanitizer report, another exception, a different encoding) is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kbmMWMessage.h"

namespace {

template <typename Decode, typename Encode>
void CheckRoundTrip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  try {
    const TBytes again = encode(decode(input));
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end()))
      std::abort();
  } catch (const EkbmMWProtocolError&) {
    // Refused: what a decoder must do with malformed input.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The first byte tells requests and answers from variants (whose kinds are all below 'A').
  if (size > 0 && data[0] == 'Q')
    CheckRoundTrip(
        input, [](auto bytes) { return DecodeRequest(bytes); }, EncodeRequest);
  else if (size > 0 && data[0] == 'A')
    CheckRoundTrip(input, DecodeAnswer, EncodeAnswer);
  else
    CheckRoundTrip(
        input, [](auto bytes) { return DecodeVariant(bytes); }, EncodeVariant);
  return 0;
}
