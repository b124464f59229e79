// The program's log sinks and their set-up.
#include "app/logging.hpp"

#include "base/log.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"
#include "platform/userdir.hpp"

namespace halvoren {

void setLogSinks(std::vector<platform::sink> sinks) {
    setLogOutput({.now = platform::localNow,
                  .write = [sinks = std::move(sinks)](std::string_view line) {
                      for (const platform::sink s : sinks) platform::writeAll(s, line);
                  },
                  .linesStayWholeAtOnce = platform::concurrentWritesStayWhole});
}

std::string setupLogging() {
    const auto folder = platform::perUserFolder();
    if (!folder) {
        logf("could not resolve a config directory for logging: %v", folder.err());
        return "";
    }
    if (auto f = platform::createFolders(*folder, platform::perUserFolderMode)) {
        logf("could not create log directory %q: %v", *folder, withoutPath(*f, *folder));
        return "";
    }
    const std::string path = platform::joinPath(*folder, logFileName);
    const auto file = platform::openLogFile(path);
    if (!file) {
        logf("could not open log file %q: %v", path, withoutPath(file.err(), path));
        return "";
    }
    // Standard output gets each line too, unless it keeps nothing: a write
    // per line to the null device would be a system call per request spent
    // on nothing.
    std::vector<platform::sink> sinks;
    if (const platform::sink out = platform::standardOutput(); !platform::keepsNothing(out)) sinks.push_back(out);
    sinks.push_back(*file);
    setLogSinks(std::move(sinks));
    return path;
}

} // namespace halvoren
