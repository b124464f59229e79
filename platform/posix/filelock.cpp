// File locks on POSIX systems: flock on a descriptor of our own. The lock
// belongs to the open file, so closing the descriptor (or ending the
// process) lets it go.
#include "platform/filelock.hpp"

#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace halvoren::platform {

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
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds patience) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open", path, errno);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fileLock(fd, waited ? lockState::takenAfterWait : lockState::takenAtOnce);
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return sysError("flock", path, err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return fileLock(-1, lockState::timedOut);
        }
        waited = true;
        std::this_thread::sleep_for(lockPollInterval);
    }
}

} // namespace halvoren::platform
