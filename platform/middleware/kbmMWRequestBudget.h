// The memory that requests hold while a server reads, decodes and serves them.
//
// Every server transport of the process draws on one budget. What a request holds is counted as
// it grows: the frame's bytes as they arrive, what a "ZIPPED" payload inflates to as it inflates,
// and the values the request decodes to (texts, byte blocks, the slots of argument lists), each
// reserved before it is allocated. A request gives its part back once its answer is built.
// - a request holds at most its own share limit; one that would hold more is refused at once;
// - the requests from one peer address hold at most kbmMWRequestBudgetPerPeer together, and all
//   requests at most the whole budget; a request that finds no room waits for it until its
//   deadline and is refused then. A request that is alone in its address's part, or in the whole
//   budget, may go past it up to its own limit, so that one large request is never locked out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr std::size_t kbmMWRequestMemoryBudget = 64u << 20;
// An address's part: a few addresses holding their parts leave most of the budget to the others.
inline constexpr std::size_t kbmMWRequestBudgetPerPeer = kbmMWRequestMemoryBudget / 16;

// Asked by the decoders before each allocation that a request's bytes make them do.
class TkbmMWMemoryReservation {
 public:
  virtual ~TkbmMWMemoryReservation() = default;
  // The request is about to hold bytes more; raises (and nothing is reserved) when it may not.
  virtual void Reserve(std::size_t bytes) = 0;
  // The request no longer holds bytes it reserved before.
  virtual void Release(std::size_t bytes) = 0;
};

// Reserves through an optional reservation: decoders without one (a client's, a test's) count
// nothing.
inline void kbmMWReserve(TkbmMWMemoryReservation* reservation, std::size_t bytes) {
  if (reservation != nullptr)
    reservation->Reserve(bytes);
}
inline void kbmMWRelease(TkbmMWMemoryReservation* reservation, std::size_t bytes) {
  if (reservation != nullptr)
    reservation->Release(bytes);
}

// The size a buffer that grows towards at most limit bytes takes next, from capacity bytes: it
// starts at first and doubles, and jumps to the limit once doubling would pass half of it. A
// peer's buffer so holds at most about four times what the peer has sent, and at the step to the
// limit the old and the new buffer together hold at most one and a half times the limit.
std::size_t kbmMWNextBufferSize(std::size_t capacity, std::size_t first, std::size_t limit);

// The most one request may hold: its frame (at most maxRequestSize bytes), what it inflates to
// (as much) and the values it decodes to (as much again, with room for their bookkeeping).
std::size_t kbmMWRequestShareLimit(std::size_t maxRequestSize);

// The bytes that requests hold, in all and per peer address.
class TkbmMWRequestBudget {
 public:
  using Clock = std::chrono::steady_clock;

  TkbmMWRequestBudget(std::size_t total, std::size_t perPeer) : FTotal(total), FPerPeer(perPeer) {}
  // The budget of every server transport of the process. Lives to the end of the process: a
  // connection may end while the program exits, after the exit handlers that free statics ran.
  static TkbmMWRequestBudget& Instance();

  // Takes bytes more for a request from the address that holds own bytes already, waiting for
  // room until the deadline; False when there was none.
  bool Take(const std::string& address, std::size_t own, std::size_t bytes,
            Clock::time_point deadline);
  void Give(const std::string& address, std::size_t bytes);

  // What the requests hold: in all, and those from the address.
  std::size_t Held() const;
  std::size_t HeldBy(const std::string& address) const;

 private:
  bool Room(const std::string& address, std::size_t own, std::size_t bytes) const;

  const std::size_t FTotal;
  const std::size_t FPerPeer;
  // FLock guards FHeld and FHeldByPeer; the threads of the requests take and give.
  mutable std::mutex FLock;
  std::condition_variable FFreed;
  std::size_t FHeld = 0;
  std::unordered_map<std::string, std::size_t> FHeldByPeer;
  int FWaiting = 0;
};

// What one request holds of a budget, grown as the request is read and decoded and given back
// when it goes. Used by the request's own thread only.
class TkbmMWBudgetShare final : public TkbmMWMemoryReservation {
 public:
  // A share of nothing yet for a request from the address, which may hold at most limit bytes
  // and waits for room until the deadline.
  TkbmMWBudgetShare(TkbmMWRequestBudget& budget, std::string address, std::size_t limit,
                    TkbmMWRequestBudget::Clock::time_point deadline);
  ~TkbmMWBudgetShare() override;
  TkbmMWBudgetShare(const TkbmMWBudgetShare&) = delete;
  TkbmMWBudgetShare& operator=(const TkbmMWBudgetShare&) = delete;

  // Over the share's limit, or without room in the budget by the deadline, raises
  // EkbmMWTransportError: the request is refused and its connection closed.
  void Reserve(std::size_t bytes) override;
  void Release(std::size_t bytes) override;

  // Bytes the request holds now, and bytes it has taken from the budget (the most it held,
  // rounded up to whole steps).
  std::size_t Held() const { return FHeld; }
  std::size_t Taken() const { return FTaken; }

 private:
  TkbmMWRequestBudget& FBudget;
  const std::string FAddress;
  const std::size_t FLimit;
  const TkbmMWRequestBudget::Clock::time_point FDeadline;
  std::size_t FHeld = 0;
  std::size_t FTaken = 0;
};
