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
    // Every request writes a line: digits by hand cost a fraction of
    // snprintf, which stays for values outside the usual widths.
    const auto within = [](int v, int limit) { return v >= 0 && v < limit; };
    if (within(t.year, 10000) && within(t.month, 100) && within(t.day, 100) && within(t.hour, 100) &&
        within(t.minute, 100) && within(t.second, 100)) {
        std::string out = "0000/00/00 00:00:00 ";
        const auto put = [&out](std::size_t end, int v) {
            for (std::size_t i = end; v > 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
        };
        put(3, t.year);
        put(6, t.month);
        put(9, t.day);
        put(12, t.hour);
        put(15, t.minute);
        put(18, t.second);
        return out;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buffer;
}

std::string logLineFor(const civilTime& t, std::string_view message) {
    std::string line = logPrefix(t);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // Outside text reaches messages in %q form; a line break that slipped
    // through unquoted all the same is written as %q would write it, so no
    // text can start a line that reads as the program's own.
    for (std::size_t at = message.find_first_of("\r\n"); at != std::string_view::npos;
         at = message.find_first_of("\r\n")) {
        line.append(message.substr(0, at));
        line += message[at] == '\n' ? "\\n" : "\\r";
        message.remove_prefix(at + 1);
    }
    line.append(message);
    line.push_back('\n');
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
