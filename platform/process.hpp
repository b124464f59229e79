// Starting programs, the program's own path, and file operations of the
// self-install.
#pragma once

#include "base/error.hpp"

#include <string>
#include <vector>

namespace halvoren::platform {

// How a started program's standard handles are set up.
enum class standardHandles {
    // Input from the null device, output and error this process's own.
    shareOutput,
    // Nothing of this process's is handed over. On Windows this starts the
    // program without inheriting any handle: Wine ignores the list that
    // limits inheritance to the standard handles, and would hand a helper
    // program such as rundll32 the companion's sockets.
    none,
};

// Starts `program` with `args` (not counting the program name) and does not
// wait for it. Environment and working folder are inherited, and no other
// handle of this process is. On Windows the command line is quoted so the
// new process parses back the same strings. No zombie is left behind on
// POSIX systems. `program` is used as given when it holds a separator,
// otherwise it is looked up on the search path.
fault startProcess(const std::string& program, const std::vector<std::string>& args,
                   standardHandles handles = standardHandles::shareOutput);

// The running executable's full path as the system reports it.
result<std::string> ownExecutablePath();

// `path` with every link resolved; on Windows also long names and letter case
// as stored, drive letter upper case, no \\?\ prefix. Fails when a component
// does not exist.
result<std::string> resolveLinks(const std::string& path);

// Windows command-line quoting of one argument (the rules CommandLineToArgvW
// and the C runtime parse back).
std::string quoteWindowsArgument(const std::string& arg);

// The folder of the system's own programs (Windows: GetSystemDirectoryW), or
// "" where there is none.
std::string systemProgramFolder();

} // namespace halvoren::platform
