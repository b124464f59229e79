// Reading files with pread, so one handle serves concurrent offsets.
#include "platform/fileread.hpp"

#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace halvoren::platform {

struct readableFile {
    int fd = -1;
    ~readableFile() {
        if (fd >= 0) ::close(fd);
    }
};

openedFile openForReading(const std::string& path) {
    openedFile out;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has
    // no effect on reading a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        out.failure = err == ENOENT || err == ENOTDIR ? openFailure::notFound
                      : err == EACCES || err == EPERM ? openFailure::accessDenied
                                                      : openFailure::other;
        out.err = sysError("open", path, err);
        return out;
    }
    auto file = std::make_shared<readableFile>();
    file->fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.failure = openFailure::other;
        out.err = sysError("stat", path, errno);
        return out;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        out.failure = openFailure::other;
        out.err = error{"open " + quote(path) + ": not a regular file"};
        return out;
    }
    out.file = std::move(file);
    out.isFolder = S_ISDIR(st.st_mode);
    out.size = st.st_size;
    out.modifiedUnixSeconds = st.st_mtim.tv_sec;
    return out;
}

std::int64_t readAt(readableFile& file, std::int64_t offset, char* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::pread(file.fd, buffer, count, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

std::int64_t readIfCachedAt(readableFile& file, std::int64_t offset, char* buffer, std::size_t count) {
    // RWF_NOWAIT copies from the page cache and fails with EAGAIN where the
    // read would wait for the device; file systems that cannot promise that
    // (FUSE, network shares) refuse it with EOPNOTSUPP.
    iovec io{buffer, count};
    for (;;) {
        const ssize_t n = ::preadv2(file.fd, &io, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        return readWouldWait;
    }
}

} // namespace halvoren::platform
