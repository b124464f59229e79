// The logger and its set-up.
#include "core/log.hpp"

#include "platform/paths.hpp"
#include "platform/userdir.hpp"

#include <cstdio>
#include <mutex>

namespace halvoren {
namespace {

struct logger {
    std::mutex mu;
    std::vector<platform::sink> sinks{platform::standardError()};
};

logger& theLogger() {
    static logger* l = new logger; // never destroyed: tasks may log during exit
    return *l;
}

} // namespace

std::string logPrefix(const platform::civilTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buffer;
}

std::string logLineFor(const platform::civilTime& t, std::string_view message) {
    std::string line = logPrefix(t);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    const std::string line = logLineFor(platform::localNow(), message);
    logger& l = theLogger();
    std::lock_guard lock(l.mu);
    for (const platform::sink s : l.sinks) platform::writeAll(s, line);
}

void setLogSinks(std::vector<platform::sink> sinks) {
    logger& l = theLogger();
    std::lock_guard lock(l.mu);
    l.sinks = std::move(sinks);
}

std::string setupLogging() {
    const auto folder = platform::perUserFolder();
    if (!folder) {
        logf("could not resolve a config directory for logging: %v", folder.err());
        return "";
    }
    if (auto f = platform::createFolders(*folder, 0700)) {
        logf("could not create log directory %q: %v", *folder, *f);
        return "";
    }
    const std::string path = platform::joinPath(*folder, logFileName);
    const auto file = platform::openLogFile(path);
    if (!file) {
        logf("could not open log file %q: %v", path, file.err());
        return "";
    }
    setLogSinks({platform::standardOutput(), *file});
    return path;
}

} // namespace halvoren
