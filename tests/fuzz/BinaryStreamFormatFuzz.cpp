// Feeds arbitrary bytes to the binary stream format reader. A table it accepts is loaded into an
// in-memory table and must save back to exactly the same bytes; refusing it must be an
// EMemTableError. Anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kbmMWBinaryStreamFormat.h"
#include "kbmMemTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TkbmMWBinaryStreamFormat format(nullptr);
  TkbmTableContent content;
  try {
    content = format.Decode(std::span<const std::uint8_t>(data, size));
  } catch (const EMemTableError&) {
    return 0;
  }
  TkbmMemTable table(nullptr);
  table.LoadContent(std::move(content));
  const TBytes again = format.Encode(table);
  if (!std::equal(again.begin(), again.end(), data, data + size))
    std::abort();
  return 0;
}
