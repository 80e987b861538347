// The process helpers of the test support: what a child is started with, how its end, output
// and input are seen, and that no child outlives its object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "FileBytes.h"
#include "TestFolders.h"
#include "TestProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;

std::vector<std::string> Shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

TEST(ChildProcessTest, ReportsTheExitStatus) {
  for (const int code : {0, 3, 125}) {
    // The shell exits with the given code. The status is a raw wait status, decoded with WIFEXITED
    // and WEXITSTATUS.
    ChildProcess child(Shell("exit " + std::to_string(code)));
    const std::optional<int> status = child.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << code;
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), code);
    EXPECT_FALSE(child.Running());
  }
}

TEST(ChildProcessTest, ExtraVariablesReplaceInheritedOnesAndTheFolderIsSet) {
  // Set before the child starts, so it would be inherited. COUNT 1 shows the Environment entry
  // replaces the inherited variable instead of adding a second one.
  ASSERT_EQ(setenv("TARNWELL_CHILD_TEST", "inherited", 1), 0);
  testsupport::TempDir folder;
  ChildProcess child(Shell("echo \"DIR $(pwd)\"; echo \"VALUE $TARNWELL_CHILD_TEST\"; "
                           "echo \"COUNT $(env | grep -c '^TARNWELL_CHILD_TEST=')\"; "
                           "echo \"HOME $HOME\""),
                     {.Environment = {"TARNWELL_CHILD_TEST=extra"},
                      .WorkingDirectory = folder.Path(),
                      .CaptureOutput = true});
  // The child already has its environment, so the variable can be removed from the test process at
  // once.
  unsetenv("TARNWELL_CHILD_TEST");
  // Compared in canonical form, so links in the temporary folder's path do not matter.
  EXPECT_EQ(child.AwaitLine("DIR "), std::filesystem::canonical(folder.Path()).string());
  EXPECT_EQ(child.AwaitLine("VALUE "), "extra");
  EXPECT_EQ(child.AwaitLine("COUNT "), "1");
  // Variables not named in Environment are inherited unchanged. An unset HOME is expected as an
  // empty line.
  EXPECT_EQ(child.AwaitLine("HOME "), std::string(std::getenv("HOME") ? std::getenv("HOME") : ""));
}

TEST(ChildProcessTest, AwaitLineSkipsOtherLinesAndEndsWithTheOutput) {
  ChildProcess child(Shell("echo one; echo 'PORT 4242'; echo two; echo 'PORT 99'"),
                     {.CaptureOutput = true});
  // Each call returns the text after the prefix on the next matching line and consumes it, so the
  // second call resumes after "PORT 4242".
  EXPECT_EQ(child.AwaitLine("PORT "), "4242");
  EXPECT_EQ(child.AwaitLine("PORT "), "99");
  // The output has ended: no waiting for the limit.
  const auto before = std::chrono::steady_clock::now();
  // Once the output has ended, the call returns nullopt without waiting; the 300 s bound is far
  // under the 600 s limit.
  EXPECT_EQ(child.AwaitLine("PORT ", 600s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300s);
  // Output keeps everything captured, including the lines AwaitLine skipped.
  EXPECT_EQ(child.Output(), "one\nPORT 4242\ntwo\nPORT 99\n");
}

TEST(ChildProcessTest, ClosingTheInputEndsAReadingChild) {
  ChildProcess child(Shell("read line; echo \"READ $?\""),
                     {.CaptureOutput = true, .PipeInput = true});
  EXPECT_TRUE(child.Running());
  child.CloseInput();
  // After the input is closed, read sees end of input and returns 1.
  EXPECT_EQ(child.AwaitLine("READ "), "1");
  const std::optional<int> status = child.WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Closing the input a second time is refused.
  EXPECT_THROW(child.CloseInput(), std::logic_error);
}

TEST(ChildProcessTest, InputIsEmptyAndOutputNotReadableUnlessAskedFor) {
  // Without PipeInput the child's read sees end of input at once, so it exits. The echo goes to
  // stderr because output is not captured.
  ChildProcess child(Shell("read line; echo \"READ $?\" >&2"));
  const std::optional<int> status = child.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the child waits for input";
  // Without CaptureOutput or PipeInput, the calls that need them throw logic_error.
  EXPECT_THROW(child.AwaitLine("READ "), std::logic_error);
  EXPECT_THROW(child.Output(), std::logic_error);
  EXPECT_THROW(child.CloseInput(), std::logic_error);
}

TEST(ChildProcessTest, ASignalEndsTheChild) {
  ChildProcess child({"/bin/sleep", "600"});
  child.Signal(SIGTERM);
  const std::optional<int> status = child.WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(ChildProcessTest, ARunningChildEndsWithItsObject) {
  pid_t pid = -1;
  {
    ChildProcess child({"/bin/sleep", "600"});
    pid = child.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    // A 0 ms wait only checks, and gives no value while the child runs.
    EXPECT_FALSE(child.WaitForExit(0ms).has_value());
  }
  // Killed and reaped: no such process any more, not even a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH shows the destructor killed and reaped the child. A zombie would still answer kill(pid,
  // 0) with 0.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAnError) {
  try {
    ChildProcess child({"/nonexistent/program"});
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    // A program that cannot be executed is reported from the constructor as runtime_error, and so
    // is a missing working folder.
    EXPECT_NE(std::string(e.what()).find("cannot start /nonexistent/program"), std::string::npos)
        << e.what();
  }
  testsupport::TempDir folder;
  EXPECT_THROW(ChildProcess({"/bin/true"}, {.WorkingDirectory = folder.Path() + "/missing"}),
               std::runtime_error);
}

TEST(ChildProcessTest, TheInheritedDescriptorReachesTheChild) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child unless passed. Only the end given as InheritedFd
  // reaches it.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    ChildProcess child(Shell("echo reached >&" + std::to_string(fds[1])), {.InheritedFd = fds[1]});
    ASSERT_TRUE(child.WaitForExit(60s).has_value());
  }
  // Once the child is gone, closing this process's write end leaves the 8 bytes of "reached\n" to
  // read.
  close(fds[1]);
  char text[16] = {};
  EXPECT_EQ(read(fds[0], text, sizeof text - 1), 8);
  EXPECT_STREQ(text, "reached\n");
  close(fds[0]);
}

TEST(PollUntilTest, ReturnsTheLastResult) {
  int calls = 0;
  // PollUntil calls the predicate until it is true or the limit passes, and returns its last
  // result: true on the third call here.
  EXPECT_TRUE(testsupport::PollUntil([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(testsupport::PollUntil([] { return false; }, 50ms));
}

TEST(TestProgramFolderTest, HoldsARunnableCopyAndItsFiles) {
  std::string path;
  {
    // The program is copied under the given name into a temporary folder that is removed with the
    // object. A missing source program throws runtime_error.
    testsupport::TestProgramFolder folder("/bin/true", "Program");
    path = folder.Path();
    EXPECT_EQ(folder.Program(), folder.Path() + "/Program");
    EXPECT_EQ(folder.File("Program.ini"), folder.Path() + "/Program.ini");
    folder.WriteFile("Program.ini", "[A]\nB=1\n");
    EXPECT_EQ(testsupport::ReadFileBytes(folder.File("Program.ini")), "[A]\nB=1\n");
    ChildProcess program({folder.Program()});
    const std::optional<int> status = program.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THROW(testsupport::TestProgramFolder("/nonexistent/program", "Program"),
               std::runtime_error);
}

}  // namespace
