// Temporary folders for tests (library tw_testprocess, part of tw_testsupport): a plain one, and
// a program folder holding a copy of a built program, beside which the program finds its
// settings file as it does at a venue.
#pragma once

#include <string>

namespace testsupport {

// A temporary folder (under parent, or $TMPDIR, or /tmp), removed with everything in it when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// A program folder of its own: a copy of the built program under the name given, in a new
// temporary folder. Throws std::runtime_error when the program cannot be copied.
class TestProgramFolder {
 public:
  TestProgramFolder(const std::string& builtProgram, const std::string& programName);

  // The folder.
  const std::string& Path() const { return FDir.Path(); }
  // The copied program.
  const std::string& Program() const { return FProgram; }
  // The path of a file in the folder, e.g. File("Tarnwell.ini").
  std::string File(const std::string& name) const;
  // Writes the text as the whole content of a file in the folder; throws when it cannot.
  void WriteFile(const std::string& name, const std::string& text) const;

 private:
  TempDir FDir;
  std::string FProgram;
};

}  // namespace testsupport
