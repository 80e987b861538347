/*
 * Checks that the settings file name and the Files folder come from the folder of the program
 * path. The program's own name is dropped and the fixed file or folder name put in its place, and
 * this holds whatever the current folder is.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "System.h"
#include "uStr.h"

namespace {

TEST(PathTest, FilesBesideTheProgram) {
  struct PathCase {
    const char* program;
    const char* iniFile;
    const char* filesPath;
  };
  // A bare program name yields relative names. Spaces, non-ASCII letters and dots in folder names
  // pass through unchanged.
  const PathCase cases[] = {
      {"/opt/tarnwell/bin/TarnwellServer", "/opt/tarnwell/bin/Tarnwell.ini",
       "/opt/tarnwell/bin/Files/"},
      {"/srv/server", "/srv/Tarnwell.ini", "/srv/Files/"},
      {"/TarnwellApplication", "/Tarnwell.ini", "/Files/"},
      {"/opt/my folder/Сервер/app", "/opt/my folder/Сервер/Tarnwell.ini",
       "/opt/my folder/Сервер/Files/"},
      {"/opt/dir.d/app.exe", "/opt/dir.d/Tarnwell.ini", "/opt/dir.d/Files/"},
      {"TarnwellServer", "Tarnwell.ini", "Files/"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(GetIniFileName(c.program), c.iniFile);
    EXPECT_EQ(GetFilesPath(c.program), c.filesPath);
  }
}

TEST(PathTest, RunningProgramsFolderWhateverTheCurrentFolder) {
  const std::filesystem::path folder = std::filesystem::path(ProgramPath()).parent_path();
  const auto saved = std::filesystem::current_path();
  // The current folder is moved to the root, so a result built from it rather than from the
  // running program's path would differ.
  std::filesystem::current_path("/");
  EXPECT_EQ(GetIniFileName(), (folder / "Tarnwell.ini").string());
  EXPECT_EQ(GetFilesPath(), (folder / "Files").string() + "/");
  std::filesystem::current_path(saved);
}

}  // namespace
