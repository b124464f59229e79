// The served files, their media types, and the activity clock that ends an
// idle companion.
#pragma once

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// One served file. Never changed after it is made.
struct fileEntry {
    std::string path;        // absolute, clean, links not resolved
    std::string name;        // last element of path
    std::int64_t size = 0;   // bytes when added; never refreshed
    std::string contentType; // from detectContentType
};

// The append-only list of served files; an entry's index never changes.
struct fileStore {
    // A plain mutex: every hold is a short copy or push, and with the
    // MinGW build's reader-writer lock, concurrent adds and snapshots lost
    // entries (seen in the store's unit test under Wine).
    mutable std::mutex mu;
    std::vector<fileEntry> files;

    void add(fileEntry entry);
    std::vector<fileEntry> snapshot() const;
    std::int64_t count() const;
};

// The activity clock, on a monotonic clock. `now` can be replaced by tests.
struct idleWatch {
    using clock = std::chrono::steady_clock;

    mutable std::mutex mu;
    std::function<clock::time_point()> now = [] { return clock::now(); };
    clock::time_point lastSeen = now();

    void touch();
    clock::duration idleFor() const;
};

inline constexpr std::chrono::minutes idleTimeout{10};
inline constexpr std::chrono::seconds idlePollPeriod{30};

// One row of the media-type table.
struct mediaTypeRow {
    std::string_view extension; // lower case, with its dot
    std::string_view type;
    // One of the 21 known extensions: its type wins over the system's, and
    // the file picker offers it. The other rows stand behind the system's
    // entries and fill only its gaps.
    bool known;
};

// The media types by extension, each extension once: the 21 known ones
// first, in the order the file picker lists them, then the built-in rows
// behind the system's entries.
extern const std::array<mediaTypeRow, 29> mediaTypes;

// The row of `extension` (lower case, with its dot), or none.
const mediaTypeRow* findMediaType(std::string_view extension);

// The extension of the last element of `filePath`, dot included, or "".
std::string_view fileExtension(std::string_view filePath);

// `s` lower-cased character by character (Latin, Greek, Cyrillic and the
// letter-like signs that fold to them); bytes that are not UTF-8 are kept.
std::string lowerCaseText(std::string_view s);

// The media type for `filePath`: a known extension's row, then the system's
// entry (platform::systemContentType), then a built-in row, then
// "application/octet-stream". Never empty.
std::string detectContentType(std::string_view filePath);

// The record for the file at `p` (made absolute); fails for a path with a NUL
// byte, for a missing file, for a folder, and for a pipe, socket or device.
// Touches neither the store nor the clock.
result<fileEntry> loadFileEntry(const std::string& p);

// Starts an idle monitor on a thread of its own. It ticks every `period`; at
// the first tick where the watch has been idle for more than `timeout` it
// logs "idle for 10m0s, shutting down" (the timeout, printed as a duration),
// calls `quit` and ends. A run wants one: the core starts it once.
void startIdleMonitor(std::shared_ptr<idleWatch> idle, std::function<void()> quit,
                      std::chrono::nanoseconds timeout = idleTimeout,
                      std::chrono::nanoseconds period = idlePollPeriod);

} // namespace halvoren
