// File locks on Windows: a byte-range lock (LockFileEx) on a handle of our
// own, which no started process inherits. The system lets it go when the
// handle closes or the process ends.
#include "platform/filelock.hpp"

#include "platform/win32/winerror.hpp"

#include <thread>

namespace halvoren::platform {
namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

fileLock& fileLock::operator=(fileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        state_ = other.state_;
        other.handle_ = -1;
    }
    return *this;
}

void fileLock::release() {
    if (handle_ == -1) return;
    // Unlocked explicitly: the system frees the locks of a closed handle only
    // when it gets round to it.
    OVERLAPPED whole{};
    UnlockFileEx(asHandle(handle_), 0, 1, 0, &whole);
    CloseHandle(asHandle(handle_));
    handle_ = -1;
}

result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds patience) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    for (;;) {
        OVERLAPPED whole{};
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
            return fileLock(reinterpret_cast<std::intptr_t>(h), waited ? lockState::takenAfterWait
                                                                       : lockState::takenAtOnce);
        const DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION) {
            CloseHandle(h);
            return winError("LockFileEx", path, err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            CloseHandle(h);
            return fileLock(-1, lockState::timedOut);
        }
        waited = true;
        std::this_thread::sleep_for(lockPollInterval);
    }
}

} // namespace halvoren::platform
