// The process-wide logger: one line per message, prefixed with the local date
// and time, written whole under a lock. Until setupLogging succeeds, lines go
// to the standard error.
#pragma once

#include "core/format.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// "2026/12/16 09:05:03 " for the given time.
std::string logPrefix(const platform::civilTime& t);

// The prefixed line for `message`, with a line feed added unless it ends in one.
std::string logLineFor(const platform::civilTime& t, std::string_view message);

// Writes one line, prefixed with the current local time.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
}

// Replaces the logger's destination: each line goes to every sink in order;
// a failed write to one does not keep it from the others.
void setLogSinks(std::vector<platform::sink> sinks);

// Points the logger at standard output and the per-user "companion.log" and
// returns the log file's path, or "" (after logging why) when it cannot.
std::string setupLogging();

inline constexpr const char* logFileName = "companion.log";

} // namespace halvoren
