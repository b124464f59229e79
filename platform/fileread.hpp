// Files opened for reading while other programs may still write them.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halvoren::platform {

enum class openFailure { none, notFound, accessDenied, other };

struct readableFile; // owns the system handle; closed when the last reference goes

struct openedFile {
    std::shared_ptr<readableFile> file;
    openFailure failure = openFailure::none;
    error err;                          // when file is null
    bool isFolder = false;
    std::int64_t size = 0;
    std::int64_t modifiedUnixSeconds = 0; // whole seconds since 1970, UTC
};

// Opens `path` read-only, shared for reading, writing and deleting with other
// programs, and reads its metadata from the open handle. The open itself does
// not wait on a pipe or device; such a path fails with openFailure::other,
// so only files and folders come back open.
openedFile openForReading(const std::string& path);

// Reads up to `count` bytes at `offset` into `buffer`; returns the number of
// bytes read (0 at the end of the file), or -1 on failure. One call may read
// less than asked.
std::int64_t readAt(readableFile& file, std::int64_t offset, char* buffer, std::size_t count);

// What readIfCachedAt returns when the bytes are not at hand.
inline constexpr std::int64_t readWouldWait = -2;

// Reads like readAt, but only what the system holds in memory already: it
// never waits for a disk or a share, so a network thread may call it. Returns
// readWouldWait when the read would have to wait, when the system cannot read
// this file that way, and for anything else but bytes read (the end of the
// file and failures included): readAt on the pool gives the answer then.
std::int64_t readIfCachedAt(readableFile& file, std::int64_t offset, char* buffer, std::size_t count);

} // namespace halvoren::platform
