// The process-wide logger: one line per message, prefixed with the local date
// and time, each written whole in one write. Where the lines go and the clock that
// stamps them are given to it by the program's set-up; until then lines go
// nowhere.
#pragma once

#include "base/format.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace halvoren {

// A local wall-clock time, for log line prefixes.
struct civilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "2026/12/16 09:05:03 " for the given time.
std::string logPrefix(const civilTime& t);

// The prefixed line for `message`, ending in one line feed; a line break
// inside the message is written as \n or \r.
std::string logLineFor(const civilTime& t, std::string_view message);

// Writes one line, prefixed with the current local time.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
}

// Where the logger's lines go: `now` gives the time each line carries, and
// `write` takes each whole line. `now` is called by every thread that logs,
// at the same time. So is `write` where `linesStayWholeAtOnce` says that it
// keeps a line of up to 4096 bytes whole while others are written, as a
// POSIX append to a file or a pipe does; the logger then has only a longer
// line written alone. Otherwise it writes one line at a time. Without a
// `write`, lines go nowhere.
struct logOutput {
    std::function<civilTime()> now;
    std::function<void(std::string_view line)> write;
    bool linesStayWholeAtOnce = false;
};

// Replaces the logger's output.
void setLogOutput(logOutput output);

} // namespace halvoren
