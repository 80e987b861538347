/*
 * Grows each request's part of the shared budget in whole 4096-byte steps and gives it back when
 * the share is destroyed. TkbmMWBudgetShare counts what the request holds (FHeld) against what it
 * has taken (FTaken). Reserve takes more only when FHeld would pass FTaken, through Take, which
 * waits on FFreed until Room allows it or the deadline passes. Release only lowers FHeld: taken
 * bytes stay with the request until the destructor gives them all back.
 */
#include "kbmMWRequestBudget.h"

#include <algorithm>

#include "kbmMWStreamFormat.h"

namespace {

// A request takes from the budget in steps of this size: a small request takes once.
constexpr std::size_t kTakeStep = 4096;

}  // namespace

std::size_t kbmMWNextBufferSize(std::size_t capacity, std::size_t first, std::size_t limit) {
  // With first 4096 and limit 1 MiB: 0 gives 4096, then 8192, and so on up to 262144 giving
  // 524288; from 524288 doubling gives 1 MiB, which passes half the limit, so the result is the
  // limit.
  const std::size_t doubled = std::max(first, 2 * capacity);
  return doubled > limit / 2 ? limit : doubled;
}

std::size_t kbmMWRequestShareLimit(std::size_t maxRequestSize) {
  return 3 * maxRequestSize;
}

TkbmMWRequestBudget& TkbmMWRequestBudget::Instance() {
  static TkbmMWRequestBudget* const budget =
      new TkbmMWRequestBudget(kbmMWRequestMemoryBudget, kbmMWRequestBudgetPerPeer);
  return *budget;
}

bool TkbmMWRequestBudget::Room(const std::string& address, std::size_t own,
                               std::size_t bytes) const {
  const auto it = FHeldByPeer.find(address);
  const std::size_t byPeer = it == FHeldByPeer.end() ? 0 : it->second;
  // own is what this request has taken already. If that is all the budget or the address holds,
  // the request may go past the cap.
  return (FHeld + bytes <= FTotal || FHeld == own) && (byPeer + bytes <= FPerPeer || byPeer == own);
}

bool TkbmMWRequestBudget::Take(const std::string& address, std::size_t own, std::size_t bytes,
                               Clock::time_point deadline) {
  std::unique_lock lock(FLock);
  if (!Room(address, own, bytes)) {
    // Counted so that Give calls notify_all only when someone waits.
    ++FWaiting;
    // Room is checked again under the lock after every wake, spurious ones included.
    const bool room = FFreed.wait_until(lock, deadline, [&] { return Room(address, own, bytes); });
    --FWaiting;
    if (!room)
      return false;
  }
  FHeld += bytes;
  FHeldByPeer[address] += bytes;
  return true;
}

void TkbmMWRequestBudget::Give(const std::string& address, std::size_t bytes) {
  bool waiting;
  {
    std::lock_guard lock(FLock);
    FHeld -= bytes;
    const auto it = FHeldByPeer.find(address);
    // An address's entry goes once it holds nothing, so the map keeps only addresses with live
    // requests.
    if (it != FHeldByPeer.end() && (it->second -= bytes) == 0)
      FHeldByPeer.erase(it);
    waiting = FWaiting > 0;
  }
  if (waiting)
    FFreed.notify_all();
}

std::size_t TkbmMWRequestBudget::Held() const {
  std::lock_guard lock(FLock);
  return FHeld;
}

std::size_t TkbmMWRequestBudget::HeldBy(const std::string& address) const {
  std::lock_guard lock(FLock);
  const auto it = FHeldByPeer.find(address);
  return it == FHeldByPeer.end() ? 0 : it->second;
}

TkbmMWBudgetShare::TkbmMWBudgetShare(TkbmMWRequestBudget& budget, std::string address,
                                     std::size_t limit,
                                     TkbmMWRequestBudget::Clock::time_point deadline)
    : FBudget(budget), FAddress(std::move(address)), FLimit(limit), FDeadline(deadline) {}

TkbmMWBudgetShare::~TkbmMWBudgetShare() {
  if (FTaken > 0)
    FBudget.Give(FAddress, FTaken);
}

void TkbmMWBudgetShare::Reserve(std::size_t bytes) {
  // Written as a subtraction so that FHeld + bytes cannot overflow. FHeld never exceeds FLimit, so
  // the difference never wraps.
  if (bytes > FLimit - FHeld)
    throw EkbmMWTransportError(
        Format("The request needs more memory than a request may hold (%u bytes)", FLimit));
  if (FHeld + bytes > FTaken) {
    // The shortfall is rounded up to whole steps. FTaken 4096, FHeld 4000 and bytes 5000 give a
    // shortfall of 4904, so 8192 is taken.
    const std::size_t more = (FHeld + bytes - FTaken + kTakeStep - 1) / kTakeStep * kTakeStep;
    if (!FBudget.Take(FAddress, FTaken, more, FDeadline))
      throw EkbmMWTransportError(
          "The server is busy: no memory for the request within its deadline");
    FTaken += more;
  }
  FHeld += bytes;
}

void TkbmMWBudgetShare::Release(std::size_t bytes) {
  // Clamped, so a release of more than is held leaves zero. FTaken is kept, and later Reserve
  // calls reuse it without taking.
  FHeld -= std::min(bytes, FHeld);
}
