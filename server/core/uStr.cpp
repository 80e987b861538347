#include "uStr.h"

#include "System.h"

namespace {

// The folder part of a path, with its trailing "/"; empty when the path names no folder.
std::string_view FolderOf(std::string_view programPath) {
  const auto slash = programPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : programPath.substr(0, slash + 1);
}

}  // namespace

std::string GetIniFileName(std::string_view programPath) {
  return std::string(FolderOf(programPath)) + "Tarnwell.ini";
}

std::string GetFilesPath(std::string_view programPath) {
  return std::string(FolderOf(programPath)) + "Files/";
}

std::string GetIniFileName() {
  return GetIniFileName(ProgramPath());
}

std::string GetFilesPath() {
  return GetFilesPath(ProgramPath());
}
