// The sanitizer settings the suite runs its programs with hold at a program's end: the leak
// check neither fails on a live thread's dynamic thread-local storage nor reports a block that
// only such storage refers to.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>

#include "TestProcess.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(SanitizerSettingsTest, TheLeakCheckAtExitHoldsWithALiveThreadsDynamicThreadLocalStorage) {
  if (!kAddressSanitizer)
    GTEST_SKIP() << "the leak check runs only under AddressSanitizer";
  testsupport::ChildProcess program({TARNWELL_DYNAMIC_TLS_PROGRAM, TARNWELL_DYNAMIC_TLS_MODULE},
                                    {.CaptureOutput = true});
  const std::optional<int> status = program.WaitForExit(300s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.Output();
}

}  // namespace
