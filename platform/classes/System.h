// Run-time services of the program: its path and arguments, exit procedures and the
// last-resort error handler.
#pragma once

#include <exception>
#include <functional>
#include <string>

// Full path of the running program's file, from /proc/self/exe (not the current folder).
std::string ProgramPath();
// Test seam: makes ProgramPath() answer the given path, so that files kept beside the program
// can live in a temporary folder; an empty path restores the real one.
void SetProgramPathOverride(std::string path);

// Records the program's arguments; main calls it first. Without it, the arguments are taken
// from /proc/self/cmdline.
void InitProgramArgs(int argc, char** argv);
// Number of arguments after the program's own path.
int ParamCount();
// Argument i (1 to ParamCount); 0 gives ProgramPath(); any other number gives "".
std::string ParamStr(int index);

// Registers a procedure to run once at program end, before the layers' finalisation. The last
// one registered runs first. They run from RunExitProcs, which main calls at its end, or at the
// latest when the process exits normally.
void AddExitProc(std::function<void()> proc);
// Runs every registered exit procedure once, last first; an exception from one is reported
// through the error display and the others still run.
void RunExitProcs();

// Where the last-resort handler shows a message: the forms layer sets a message box; without a
// display the message goes to standard error. An empty function restores standard error.
void SetErrorDisplay(std::function<void(const std::string&)> display);
// Shows a message through the error display.
void ShowErrorMessage(const std::string& message);

// The last-resort handler for an exception that nothing else caught: shows its message and ends
// the program with exit code 1 (exit procedures and finalisation still run).
[[noreturn]] void HandleLastResort(const std::exception& e);
// The same for whatever is being handled now (in a catch block), also objects that are no
// std::exception.
[[noreturn]] void HandleLastResort();
