// Paths that the server core keeps beside its program file.
#pragma once

#include <string>
#include <string_view>

// The settings file "Tarnwell.ini" in the running program's folder, whatever the current folder.
std::string GetIniFileName();
// The default root folder of the report template file service: "Files/" in the program's
// folder, ending with the path delimiter.
std::string GetFilesPath();

// The same for a given program path: its folder is the path up to and including its last "/".
// Neither touches the file system.
std::string GetIniFileName(std::string_view programPath);
std::string GetFilesPath(std::string_view programPath);
