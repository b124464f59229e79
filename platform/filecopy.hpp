// File operations of the self-install: streaming a copy, deleting, and a
// rename that replaces its target.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>

namespace halvoren::platform {

// An open file, closed when its owner goes away unless closeFile took it.
class ownedFile {
public:
    ownedFile() = default;
    explicit ownedFile(std::intptr_t handle) : handle_(handle) {}
    ownedFile(ownedFile&& other) noexcept : handle_(other.release()) {}
    ownedFile& operator=(ownedFile&& other) noexcept;
    ownedFile(const ownedFile&) = delete;
    ownedFile& operator=(const ownedFile&) = delete;
    ~ownedFile();

    bool isOpen() const { return handle_ != -1; }
    std::intptr_t handle() const { return handle_; }
    std::intptr_t release() {
        const std::intptr_t h = handle_;
        handle_ = -1;
        return h;
    }

private:
    std::intptr_t handle_ = -1;
};

// Opens an existing file for reading; other processes may keep reading it.
result<ownedFile> openCopySource(const std::string& path);

// Opens this running program's own file for reading. On Linux that is the
// very file the process runs (/proc/self/exe), whatever its path names by
// now. FIXME: Windows opens the file at the program's path, so a program in
// a folder others can write to is only as safe as the time between its start
// and this open.
result<ownedFile> openOwnExecutable();

// Opens `path` for writing only, created when missing and truncated when
// present, with bits 0755 where they apply; not inherited by started
// processes.
result<ownedFile> openCopyTarget(const std::string& path);

// Copies everything from the start of `from` to its end into `to`, through a
// bounded buffer. The paths only name the files in errors.
fault copyStream(const ownedFile& from, const std::string& fromPath, const ownedFile& to,
                 const std::string& toPath);

// Closes `f` and reports a failure of the close itself (a write the system
// could not finish shows up here).
fault closeFile(ownedFile& f, const std::string& path);

fault removeFile(const std::string& path);

// Renames `from` to `to`, replacing a file at `to`. On Windows this is a
// plain MoveFileExW with MOVEFILE_REPLACE_EXISTING: no copy across volumes.
fault renameReplacing(const std::string& from, const std::string& to);

// The copy buffer's size: big enough for few system calls, small enough that
// no executable is held whole in memory.
inline constexpr std::size_t copyBufferSize = 256 * 1024;

} // namespace halvoren::platform
