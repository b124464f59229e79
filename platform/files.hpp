// Byte sinks for the log, and folder creation.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvoren::platform {

// A handle the logger writes to: a file descriptor, or a Windows HANDLE. The
// process owns it until it ends; nothing closes it.
struct sink {
    std::intptr_t handle = -1;
};

sink standardOutput();
sink standardError();

// Opens `path` for appending, created when missing with bits 0600 where they
// apply, shared for reading and writing with other processes, and not
// inherited by started processes.
result<sink> openLogFile(const std::string& path);

// True when writing to `s` would keep nothing: it has no handle, or it is the
// null device (a program started from a desktop menu often has its standard
// output there). Such a sink can be left out of the log's outputs.
bool keepsNothing(sink s);

// Writes all of `bytes`; false when the write failed or the sink is unusable.
bool writeAll(sink s, std::string_view bytes);

// Whether writeAll keeps each write of up to 4096 bytes whole while other
// threads write to the same sink: true on POSIX systems, where an append to
// a file, a write to a pipe within PIPE_BUF and a write to a terminal are
// whole. False on Windows, where Wine writes an append as a look at the end
// and a write there, so two threads' lines can land at one offset.
extern const bool concurrentWritesStayWhole;

// Creates `path` with all missing parents; `mode` applies where the system
// takes permission bits. An existing folder is fine.
fault createFolders(const std::string& path, unsigned mode);

} // namespace halvoren::platform
