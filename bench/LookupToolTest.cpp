// The lookup tool against a server core on a copy of the venue's test database: a card given as
// a card reader types it finds its guest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "BenchSupport.h"
#include "FirebirdTestSupport.h"
#include "TestProcess.h"

namespace {

TEST(LookupToolTest, ACardAsTheReaderTypesItFindsItsGuest) {
  const testsupport::TestDatabaseCopy copy;
  bench::ServingCore server(copy.Path());
  struct Case {
    const char* typed;
    const char* name;
  } cases[] = {
      {";1001?", "Иванова Анна Сергеевна"},
      {"1001", "Иванова Анна Сергеевна"},
      {" ;1002? ", "Петров Пётр Ильич"},
      {"Ж1002,", "Петров Пётр Ильич"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    testsupport::ChildProcess lookup(
        {TARNWELL_LOOKUP_PROGRAM, "--port", std::to_string(server.Port("ZIPPED")), "--format",
         "ZIPPED", "--card", c.typed},
        {.CaptureOutput = true});
    const std::optional<std::string> name = lookup.AwaitLine("NAME: ");
    const std::optional<int> status = lookup.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << lookup.Output();
    ASSERT_TRUE(name.has_value()) << lookup.Output();
    EXPECT_EQ(*name, c.name);
  }
}

}  // namespace
