// Ends, while one of its threads is alive, with a heap block that only that thread's dynamic
// thread-local storage refers to, and whose storage block starts 16 bytes into a memory page.
// Under AddressSanitizer, the leak check at exit must neither take that block for a leak nor
// fail on the storage block; sanitizer runtimes that guess a storage block's extent from the
// 16 bytes before such a block read the allocator's own header there and scan a range that does
// not exist. Exits with 2 when it cannot set the scene up.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using SlotFunction = void** (*)();

constexpr std::uintptr_t kPageSize = 4096;
constexpr std::uintptr_t kOffsetThatMisleads = 16;
constexpr int kMostThreadsTried = 100000;

// Takes the thread's slot and tells whether it lies at the misleading offset; if so, keeps a
// block in it and stays alive until the process ends.
void TryOneThread(SlotFunction slotOf, std::promise<bool> found) {
  void** slot = slotOf();
  const bool misleads = reinterpret_cast<std::uintptr_t>(slot) % kPageSize == kOffsetThatMisleads;
  if (misleads)
    *slot = std::malloc(64);
  found.set_value(misleads);
  if (misleads)
    std::promise<void>().get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  void* module = dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const auto slotOf = reinterpret_cast<SlotFunction>(dlsym(module, "DynamicTlsSlot"));
  if (slotOf == nullptr)
    return 2;
  for (int tried = 1; tried <= kMostThreadsTried; ++tried) {
    std::promise<bool> found;
    std::future<bool> answer = found.get_future();
    std::thread thread(TryOneThread, slotOf, std::move(found));
    if (answer.get()) {
      thread.detach();
      std::printf("found after %d threads\n", tried);
      return 0;
    }
    thread.join();
  }
  return 2;
}
