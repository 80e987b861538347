// A program's start outside a desktop session: no runtime folder is named in the environment,
// as for a service or a program under xvfb-run. Qt starts without a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <cstdlib>
#include <string>

#include "Forms.h"
#include "TestFolders.h"

namespace {

TEST(StartupTest, NoWarningWithoutARuntimeFolder) {
  testsupport::TempDir temp;
  setenv("TMPDIR", temp.Path().c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  testing::internal::CaptureStderr();
  Application->Initialize();
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  QCoreApplication::processEvents();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the start printed a warning";

  const std::string expected = temp.Path() + "/runtime-" + std::to_string(getuid());
  EXPECT_EQ(runtime.toStdString(), expected);
  struct stat status {};
  ASSERT_EQ(stat(expected.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u) << "readable by its owner only";
  EXPECT_EQ(status.st_uid, getuid());
}

}  // namespace
