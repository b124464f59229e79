// The logger.
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace halvoren {
namespace {

// The most bytes that one write is sure to keep whole, with other writes to
// the same file or pipe going on at once: a pipe's atomic size (PIPE_BUF, 4096
// on Linux); an append to a file is whole at any size.
constexpr std::size_t wholeWriteLimit = 4096;

struct logger {
    std::mutex mu; // guards `output`, which setLogOutput replaces
    std::shared_ptr<const logOutput> output;
    // Where the output keeps lines whole at once, lines within
    // wholeWriteLimit are written by each thread that logs with no lock
    // held: a lock held through the write had the network threads waiting
    // on each other's disk writes. A longer line is written alone: it waits
    // for the short writes under way, and holds back the ones that would
    // start, until it is written. Elsewhere every line is written alone.
    std::mutex longWrite;
    std::atomic<int> shortWritesUnderWay{0};
    std::atomic<bool> longWriteWaiting{false};
};

void writeLine(logger& l, const logOutput& out, std::string_view line) {
    if (!out.linesStayWholeAtOnce) {
        std::lock_guard lock(l.longWrite);
        out.write(line);
        return;
    }
    if (line.size() <= wholeWriteLimit) {
        l.shortWritesUnderWay.fetch_add(1);
        if (!l.longWriteWaiting.load()) {
            out.write(line);
            l.shortWritesUnderWay.fetch_sub(1);
            return;
        }
        l.shortWritesUnderWay.fetch_sub(1);
    }
    std::lock_guard lock(l.longWrite);
    l.longWriteWaiting.store(true);
    // A short write takes microseconds, unless its pipe is full and nobody
    // reads it: past the first turns, the wait sleeps rather than spins.
    for (int turns = 0; l.shortWritesUnderWay.load() != 0; ++turns) {
        if (turns < 64) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.write(line);
    l.longWriteWaiting.store(false);
}

logger& theLogger() {
    static logger* l = new logger; // never destroyed: tasks may log during exit
    return *l;
}

// logPrefix(t) added to the end of `out`.
void appendPrefix(std::string& out, const civilTime& t) {
    // Every request writes a line: digits by hand cost a fraction of
    // snprintf, which stays for values outside the usual widths.
    const auto within = [](int v, int limit) { return v >= 0 && v < limit; };
    if (within(t.year, 10000) && within(t.month, 100) && within(t.day, 100) && within(t.hour, 100) &&
        within(t.minute, 100) && within(t.second, 100)) {
        const std::size_t start = out.size();
        out += "0000/00/00 00:00:00 ";
        const auto put = [&out, start](std::size_t end, int v) {
            for (std::size_t i = start + end; v > 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
        };
        put(3, t.year);
        put(6, t.month);
        put(9, t.day);
        put(12, t.hour);
        put(15, t.minute);
        put(18, t.second);
        return;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    out += buffer;
}

} // namespace

std::string logPrefix(const civilTime& t) {
    std::string out;
    appendPrefix(out, t);
    return out;
}

std::string logLineFor(const civilTime& t, std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string line;
    line.reserve(32 + message.size());
    appendPrefix(line, t);
    // Outside text reaches messages in %q form; a line break that slipped
    // through unquoted all the same is written as %q would write it, so no
    // text can start a line that reads as the program's own.
    const auto lineBreak = [](std::string_view m) { return std::min(m.find('\n'), m.find('\r')); };
    for (std::size_t at = lineBreak(message); at < message.size(); at = lineBreak(message)) {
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
    std::shared_ptr<const logOutput> out;
    {
        std::lock_guard lock(l.mu);
        out = l.output;
    }
    if (!out || !out->write) return;
    writeLine(l, *out, logLineFor(out->now ? out->now() : civilTime{}, message));
}

void setLogOutput(logOutput output) {
    logger& l = theLogger();
    std::lock_guard lock(l.mu);
    l.output = std::make_shared<const logOutput>(std::move(output));
}

} // namespace halvoren
