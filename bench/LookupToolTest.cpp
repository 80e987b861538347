// The lookup tool against a server core on a copy of the venue's test database: a card given as
// a card reader types it finds its guest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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

// --help answers with the usage on standard output and success; a wrong switch still fails
// with the usage on standard error only.
TEST(LookupToolTest, HelpPrintsTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    bool usageOnOutput;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"--card", ";1001?", "--help"}, 0, true},
      {{"--frobnicate"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> argv{TARNWELL_LOOKUP_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    testsupport::ChildProcess lookup(argv, {.CaptureOutput = true});
    const std::optional<int> status = lookup.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.exitCode);
    const std::string output = lookup.Output();
    EXPECT_EQ(output.starts_with("usage: lookup "), c.usageOnOutput) << output;
    if (c.usageOnOutput) {
      EXPECT_NE(output.find("lookup --compare"), std::string::npos) << output;
    }
  }
}

}  // namespace
