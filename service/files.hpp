// The served files: the append-only store and the record of one file.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <mutex>
#include <string>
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

// The record for the file at `p` (made absolute); fails for a path with a NUL
// byte, for a missing file, for a folder, and for a pipe, socket or device.
// Touches neither the store nor the clock.
result<fileEntry> loadFileEntry(const std::string& p);

} // namespace halvoren
