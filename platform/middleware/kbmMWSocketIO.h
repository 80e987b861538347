// Reads and writes on a connected stream socket, for the transports' frames. Each call first
// tries the socket as it stands and waits in poll only when it cannot go on: an answer that has
// already arrived costs one system call, not a poll and a read for every piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using TkbmMWSocketDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads exactly data.size() bytes. Without a deadline it waits as long as the peer likes; with
// one, bytes not complete by then raise EkbmMWTransportError. False when the peer closed before
// the first byte and atFrameStart; a close or failure anywhere else raises. With crc, the CRC-32
// of the bytes is carried on over each piece as it arrives, while the next is still on its way.
bool kbmMWReceiveExactly(int fd, std::span<std::uint8_t> data, const TkbmMWSocketDeadline& deadline,
                         bool atFrameStart, std::uint32_t* crc = nullptr);

// Reads a connected stream socket through a buffer of its own, for a peer that sends frame after
// frame on one connection: a read of fewer bytes than the buffer holds takes from the socket
// whatever has come, up to the buffer's size, and keeps what it did not need for the reads that
// follow. A short frame (its header, a request of a hundred bytes, its checksum) then costs one
// system call instead of one for each piece. Reads of at least the buffer's size go straight to
// their destination. The buffer is taken once, when the reader is made.
class TkbmMWSocketReader {
 public:
  TkbmMWSocketReader(int fd, std::size_t bufferSize);

  // As kbmMWReceiveExactly, the bytes kept from before first; "closed before the first byte"
  // holds only when nothing was kept either.
  bool ReceiveExactly(std::span<std::uint8_t> data, const TkbmMWSocketDeadline& deadline,
                      bool atFrameStart, std::uint32_t* crc = nullptr);
  // Bytes taken from the socket and not yet read.
  std::size_t Kept() const { return FEnd - FStart; }

 private:
  // Moves kept bytes to the front of data; returns how many.
  std::size_t TakeKept(std::span<std::uint8_t> data);

  int FFd;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FStart = 0;  // the kept bytes are FBuffer[FStart, FEnd)
  std::size_t FEnd = 0;
};

// Writes every part, in order, gathered into as few system calls as the socket takes; raises
// EkbmMWTransportError on a failure, when the deadline passes first, or when the socket is full
// while interruptFd (an event descriptor, when given) is readable.
void kbmMWSendAll(int fd, std::span<const std::span<const std::uint8_t>> parts,
                  const TkbmMWSocketDeadline& deadline, int interruptFd = -1);
