// A loadable module with one thread-local variable. Loaded with dlopen, its variable lives in
// dynamic thread-local storage, which the C library allocates on a thread's first access.
extern "C" __attribute__((visibility("default"))) void** DynamicTlsSlot() {
  static thread_local void* slot = nullptr;
  return &slot;
}
