/*
 * Makes unique temporary folders with mkdtemp and removes each one, with everything in it, when
 * its object goes away. TestProgramFolder owns one such folder, copies the built program into it
 * at construction, and then builds paths and writes files inside it.
 */
#include "TestFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir(const std::string& parent) {
  // mkdtemp replaces the six X's in place, so pattern holds the created path afterwards; the
  // parent must already exist.
  std::string pattern = (parent.empty() ? TempRoot() : parent) + "/tarnwell-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  FPath = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored, so the destructor never throws.
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}

// FDir is declared before FProgram, so the folder exists before File builds the program's path in
// it.
TestProgramFolder::TestProgramFolder(const std::string& builtProgram,
                                     const std::string& programName)
    : FProgram(File(programName)) {
  std::error_code error;
  // The copy keeps the program's permissions, so it can be run.
  if (!fs::copy_file(builtProgram, FProgram, error))
    throw std::runtime_error("cannot copy " + builtProgram + ": " + error.message());
}

std::string TestProgramFolder::File(const std::string& name) const {
  return (fs::path(FDir.Path()) / name).string();
}

void TestProgramFolder::WriteFile(const std::string& name, const std::string& text) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Checking after close also catches a write error that shows up only when the buffer is flushed.
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
