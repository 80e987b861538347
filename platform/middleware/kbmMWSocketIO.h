// Reads and writes on a connected stream socket, for the transports' frames. Each call first
// tries the socket as it stands and waits in poll only when it cannot go on: an answer that has
// already arrived costs one system call, not a poll and a read for every piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

using TkbmMWSocketDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads exactly data.size() bytes. Without a deadline it waits as long as the peer likes; with
// one, bytes not complete by then raise EkbmMWTransportError. False when the peer closed before
// the first byte and atFrameStart; a close or failure anywhere else raises. With crc, the CRC-32
// of the bytes is carried on over each piece as it arrives, while the next is still on its way.
bool kbmMWReceiveExactly(int fd, std::span<std::uint8_t> data, const TkbmMWSocketDeadline& deadline,
                         bool atFrameStart, std::uint32_t* crc = nullptr);

// Writes every part, in order, gathered into as few system calls as the socket takes; raises
// EkbmMWTransportError on a failure or when the deadline passes first.
void kbmMWSendAll(int fd, std::span<const std::span<const std::uint8_t>> parts,
                  const TkbmMWSocketDeadline& deadline);
