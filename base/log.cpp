// The logger.
#include "base/log.hpp"

#include <cstdio>
#include <mutex>

namespace halvoren {
namespace {

struct logger {
    std::mutex mu;
    logOutput output;
};

logger& theLogger() {
    static logger* l = new logger; // never destroyed: tasks may log during exit
    return *l;
}

} // namespace

std::string logPrefix(const civilTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buffer;
}

std::string logLineFor(const civilTime& t, std::string_view message) {
    std::string line = logPrefix(t);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    logger& l = theLogger();
    std::lock_guard lock(l.mu);
    if (!l.output.write) return;
    l.output.write(logLineFor(l.output.now ? l.output.now() : civilTime{}, message));
}

void setLogOutput(logOutput output) {
    logger& l = theLogger();
    std::lock_guard lock(l.mu);
    l.output = std::move(output);
}

} // namespace halvoren
