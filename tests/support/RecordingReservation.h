// A memory reservation for decoder tests: records what a decoder reserves and gives back, and
// refuses, as a server's request share does, once more than its limit would be held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "kbmMWRequestBudget.h"

class TRecordingReservation final : public TkbmMWMemoryReservation {
 public:
  explicit TRecordingReservation(std::size_t limit = SIZE_MAX) : FLimit(limit) {}

  void Reserve(std::size_t bytes) override {
    if (bytes > FLimit - Held)
      throw std::length_error("over the reservation's limit");
    Held += bytes;
    Peak = std::max(Peak, Held);
    ++Reservations;
  }
  void Release(std::size_t bytes) override { Held -= std::min(bytes, Held); }

  std::size_t Held = 0;
  std::size_t Peak = 0;
  int Reservations = 0;

 private:
  std::size_t FLimit;
};
