/*
 * Checks program path, command-line access, exit procedures and last-resort error handling.
 * Scenarios that change program-wide state run as death tests: each child process writes to
 * standard error, and the test compares that text and the exit code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "System.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::StartsWith;

// Each death test runs in a freshly started copy of this program, so the program-wide state
// (arguments, exit procedures, error display) starts empty there.
class SystemTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, so the child starts from
  // main rather than inheriting this process's threads and state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SystemTest, ProgramPathIsTheRunningProgramsFile) {
  const std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // test_classes is the name of this test executable, so the path must be the real running binary.
  EXPECT_EQ(std::filesystem::path(path).filename(), "test_classes");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(ParamStr(0), path);
  // An override replaces the reported path, and an empty override restores the real one;
  // ParamStr(0) is compared first, while no override is set.
  SetProgramPathOverride("/tmp/elsewhere/TarnwellServer");
  EXPECT_EQ(ProgramPath(), "/tmp/elsewhere/TarnwellServer");
  SetProgramPathOverride("");
  EXPECT_EQ(ProgramPath(), path);
}

void PrintArgumentsGivenByMain() {
  char program[] = "prog";
  char first[] = "-INSTALL";
  char second[] = "/silent";
  char* argv[] = {program, first, second, nullptr};
  InitProgramArgs(3, argv);
  // The expected "2|-INSTALL|/silent|||1" shows that ParamCount excludes the program name and that
  // indexes 3 and -1 give empty text. ParamStr(0) returns ProgramPath, not argv[0] "prog".
  std::cerr << ParamCount() << "|" << ParamStr(1) << "|" << ParamStr(2) << "|" << ParamStr(3) << "|"
            << ParamStr(-1) << "|" << (ParamStr(0) == ProgramPath());
  std::exit(0);
}

TEST_F(SystemTest, ArgumentsGivenByMain) {
  EXPECT_EXIT(PrintArgumentsGivenByMain(), ExitedWithCode(0), Eq("2|-INSTALL|/silent|||1"));
}

TEST_F(SystemTest, ArgumentsWithoutInitComeFromTheCommandLine) {
  // The death test's copy of the program is started with gtest's own switches.
  EXPECT_EXIT(
      {
        std::cerr << (ParamCount() >= 1) << "|" << ParamStr(1);
        std::exit(0);
      },
      ExitedWithCode(0), StartsWith("1|--gtest"));
}

TEST_F(SystemTest, ExitProceduresRunOnceLastFirst) {
  // Procedures run last-added first, and the list is emptied once run: the second RunExitProcs and
  // std::exit print nothing more.
  EXPECT_EXIT(
      {
        AddExitProc([] { std::cerr << "first;"; });
        AddExitProc([] { std::cerr << "second;"; });
        RunExitProcs();  // main's end
        RunExitProcs();
        std::exit(0);  // the run time's end runs nothing again
      },
      ExitedWithCode(0), Eq("second;first;"));
}

TEST_F(SystemTest, ExitProceduresRunAtProgramEndAndSurviveAFailingOne) {
  // Without an explicit run, std::exit still runs them. The throwing procedure's message is
  // printed with a newline, and the earlier one still runs after it.
  EXPECT_EXIT(
      {
        AddExitProc([] { std::cerr << "first;"; });
        AddExitProc([] { throw std::runtime_error("broken;"); });
        AddExitProc([] { std::cerr << "third;"; });
        std::exit(0);
      },
      ExitedWithCode(0), Eq("third;broken;\nfirst;"));
}

TEST_F(SystemTest, LastResortShowsOnStandardErrorAndExitsWithOne) {
  // The message goes to standard error with a newline, then exit procedures run, then the process
  // exits with code 1.
  EXPECT_EXIT(
      {
        AddExitProc([] { std::cerr << "exit procedure;"; });
        HandleLastResort(std::runtime_error("Unable to write to /x/Tarnwell.ini"));
      },
      ExitedWithCode(1), Eq("Unable to write to /x/Tarnwell.ini\nexit procedure;"));
}

// With a display hook set, only the hook shows the message; no newline is added.
TEST_F(SystemTest, LastResortUsesTheDisplayHook) {
  EXPECT_EXIT(
      {
        SetErrorDisplay([](const std::string& message) { std::cerr << "[box] " << message; });
        HandleLastResort(std::runtime_error("boom"));
      },
      ExitedWithCode(1), Eq("[box] boom"));
}

TEST_F(SystemTest, FailingDisplayFallsBackToStandardError) {
  EXPECT_EXIT(
      {
        SetErrorDisplay([](const std::string&) { throw std::runtime_error("no display"); });
        try {
          // A thrown non-exception value: the argumentless HandleLastResort reports it as "Unknown
          // exception". First the failing hook's own message is printed, and then standard error
          // is used for the original error.
          throw 5;
        } catch (...) {
          HandleLastResort();
        }
      },
      ExitedWithCode(1), Eq("no display\nUnknown exception\n"));
}

}  // namespace
