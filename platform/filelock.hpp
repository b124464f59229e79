// An exclusive lock that processes of one user take on a file in their
// per-user folder, so that only one of them at a time does a piece of work.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace halvoren::platform {

// How a lock request ended.
enum class lockState {
    takenAtOnce,    // nobody held it
    takenAfterWait, // another process held it and let go in time
    timedOut,       // another process still holds it; this one does not
};

// A lock on a file, or the record that it could not be had in time. The lock
// is let go when its owner goes away or release is called, and by the system
// when the process ends, however it ends. Processes this one starts never
// inherit it.
class fileLock {
public:
    fileLock() = default;
    fileLock(std::intptr_t handle, lockState state) : handle_(handle), state_(state) {}
    fileLock(fileLock&& other) noexcept : handle_(other.handle_), state_(other.state_) { other.handle_ = -1; }
    fileLock& operator=(fileLock&& other) noexcept;
    fileLock(const fileLock&) = delete;
    fileLock& operator=(const fileLock&) = delete;
    ~fileLock() { release(); }

    lockState state() const { return state_; }
    bool held() const { return handle_ != -1; }
    void release();

private:
    std::intptr_t handle_ = -1;
    lockState state_ = lockState::timedOut;
};

// Takes an exclusive lock on the file at `path`, created when missing and left
// in place afterwards, waiting up to `patience` while another process holds
// it. Fails only when the file cannot be opened or locked for another reason.
result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds patience);

// How often a waiting lockFile looks again.
inline constexpr std::chrono::milliseconds lockPollInterval{20};

} // namespace halvoren::platform
