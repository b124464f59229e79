// Where the program's log lines go: the standard error at first, then the
// standard output and the per-user "companion.log".
#pragma once

#include "platform/files.hpp"

#include <string>
#include <vector>

namespace halvoren {

// Points the logger at `sinks`, each line stamped with the local time: each
// line goes to every sink in order; a failed write to one does not keep it
// from the others.
void setLogSinks(std::vector<platform::sink> sinks);

// Points the logger at standard output and the per-user "companion.log" and
// returns the log file's path, or "" (after logging why) when it cannot.
std::string setupLogging();

inline constexpr const char* logFileName = "companion.log";

} // namespace halvoren
