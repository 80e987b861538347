// Feeds arbitrary bytes to the transport's frame and stream format decoders, as a server reads
// them from a peer. The first byte picks transfer verification and the stream format; the rest
// is the frame. A frame the decoders accept must encode back to the same frame, and the message
// it carries must come back unchanged through the stream format's writer and reader (in
// "ZIPPED" both as a compressed payload and as one sent as it is), and the message split in two
// pieces (where the first byte's other bits say) must be encoded as the whole one is; refusing
// one must be an EkbmMWTransportError. Anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kbmMWStreamFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool verify = (data[0] & 1) != 0;
  const auto format =
      (data[0] & 2) != 0 ? TkbmMWStreamFormatKind::Zipped : TkbmMWStreamFormatKind::Standard;
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  // Small limits, so that the bounds themselves are reached.
  TkbmMWTransportLimits limits;
  limits.MaxFrameSize = 1 << 16;
  limits.MaxInflatedSize = 1 << 18;
  try {
    const TBytes payload = kbmMWDecodeFrame(frame, verify, limits);
    const TBytes again = kbmMWEncodeFrame(payload, verify, limits);
    if (!std::equal(again.begin(), again.end(), frame.begin(), frame.end()))
      std::abort();
    const TBytes message = kbmMWDecodePayload(payload, format, limits);
    if (message.size() > limits.MaxInflatedSize)
      std::abort();
    const TBytes encoded = kbmMWEncodePayload(message, format);
    if (kbmMWDecodePayload(encoded, format, limits) != message)
      std::abort();
    const std::size_t split = message.size() * (data[0] >> 2) / 63;
    const auto middle = message.begin() + static_cast<std::ptrdiff_t>(split);
    const TkbmMWMessagePieces pieces = kbmMWEncodePayloadPieces(
        {TBytes(message.begin(), middle), TBytes(middle, message.end())}, format);
    TBytes joined = pieces.Head;
    joined.insert(joined.end(), pieces.Body.begin(), pieces.Body.end());
    if (joined != encoded)
      std::abort();
  } catch (const EkbmMWTransportError&) {
    // Refused: what the decoders must do with a bad frame.
  }
  return 0;
}
