// Little-endian byte writing and bounds-checked reading for the binary formats of the in-memory
// table and the middleware messages. The reader never reads past its input: every read checks
// the bytes left first and raises the error type it is built for with a message naming what
// was being read.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "SysUtils.h"

namespace kbm_detail {

class TByteWriter {
 public:
  explicit TByteWriter(TBytes& out) : FOut(out) {}

  void U8(std::uint8_t value) { FOut.push_back(value); }
  void U16(std::uint16_t value) { Little(value, 2); }
  void U32(std::uint32_t value) { Little(value, 4); }
  void U64(std::uint64_t value) { Little(value, 8); }
  void I16(std::int16_t value) { U16(static_cast<std::uint16_t>(value)); }
  void I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }
  void I64(std::int64_t value) { U64(static_cast<std::uint64_t>(value)); }
  void F64(double value) { U64(std::bit_cast<std::uint64_t>(value)); }
  void Raw(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    FOut.insert(FOut.end(), bytes, bytes + size);
  }
  // A 32-bit length followed by the bytes; raises E when the length does not fit 32 bits.
  template <typename E>
  void Block(const void* data, std::size_t size, std::string_view what) {
    BlockLength<E>(size, what);
    Raw(data, size);
  }
  // The length of such a block alone, for bytes that follow it from elsewhere.
  template <typename E>
  void BlockLength(std::size_t size, std::string_view what) {
    if (size > UINT32_MAX)
      throw E(std::string(what) + " is too long (" + std::to_string(size) + " bytes)");
    U32(static_cast<std::uint32_t>(size));
  }

 private:
  void Little(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      FOut.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  TBytes& FOut;
};

template <typename E>
class TByteReader {
 public:
  explicit TByteReader(std::span<const std::uint8_t> data) : FData(data) {}

  std::size_t Position() const { return FPos; }
  std::size_t Remaining() const { return FData.size() - FPos; }
  bool AtEnd() const { return FPos == FData.size(); }

  std::uint8_t U8(std::string_view what) {
    Need(1, what);
    return FData[FPos++];
  }
  std::uint16_t U16(std::string_view what) { return static_cast<std::uint16_t>(Little(2, what)); }
  std::uint32_t U32(std::string_view what) { return static_cast<std::uint32_t>(Little(4, what)); }
  std::uint64_t U64(std::string_view what) { return Little(8, what); }
  std::int16_t I16(std::string_view what) { return static_cast<std::int16_t>(U16(what)); }
  std::int32_t I32(std::string_view what) { return static_cast<std::int32_t>(U32(what)); }
  std::int64_t I64(std::string_view what) { return static_cast<std::int64_t>(U64(what)); }
  double F64(std::string_view what) { return std::bit_cast<double>(U64(what)); }

  // count bytes at the position, checked against the input's end before anything is copied.
  std::span<const std::uint8_t> Take(std::size_t count, std::string_view what) {
    Need(count, what);
    const auto bytes = FData.subspan(FPos, count);
    FPos += count;
    return bytes;
  }
  // A 32-bit length and that many bytes.
  std::span<const std::uint8_t> Block(std::string_view what) {
    const std::uint32_t length = U32(what);
    return Take(length, what);
  }
  std::string Text(std::string_view what) {
    const auto bytes = Block(what);
    return std::string(bytes.begin(), bytes.end());
  }
  TBytes Bytes(std::string_view what) {
    const auto bytes = Block(what);
    return TBytes(bytes.begin(), bytes.end());
  }
  // A boolean stored as one byte, 0 or 1; any other byte is malformed.
  bool Bool(std::string_view what) {
    const std::uint8_t value = U8(what);
    if (value > 1)
      Fail(std::string(what) + ": invalid boolean byte " + std::to_string(value));
    return value == 1;
  }

  [[noreturn]] void Fail(const std::string& message) const {
    throw E(message + " (at byte " + std::to_string(FPos) + ")");
  }

 private:
  void Need(std::size_t count, std::string_view what) const {
    if (count > Remaining())
      Fail("Truncated data: " + std::string(what) + " needs " + std::to_string(count) + " bytes, " +
           std::to_string(Remaining()) + " left");
  }
  std::uint64_t Little(int size, std::string_view what) {
    Need(static_cast<std::size_t>(size), what);
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
      value |= static_cast<std::uint64_t>(FData[FPos + static_cast<std::size_t>(i)]) << (8 * i);
    FPos += static_cast<std::size_t>(size);
    return value;
  }

  std::span<const std::uint8_t> FData;
  std::size_t FPos = 0;
};

}  // namespace kbm_detail
