// File operations of the self-install on POSIX systems.
#include "platform/filecopy.hpp"

#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace halvoren::platform {

ownedFile& ownedFile::operator=(ownedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::close(static_cast<int>(handle_));
        handle_ = other.release();
    }
    return *this;
}

ownedFile::~ownedFile() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

result<ownedFile> openCopySource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    return ownedFile(fd);
}

result<ownedFile> openOwnExecutable() {
    // The link names the file this process was started from, even once that
    // path names another file or none.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", "/proc/self/exe", errno);
    return ownedFile(fd);
}

result<ownedFile> openCopyTarget(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return sysError("open", path, errno);
    ownedFile f(fd);
    // A file left over from an earlier run keeps its old bits through O_TRUNC;
    // the installed program must be executable whatever they were.
    if (::fchmod(fd, 0755) != 0) return sysError("chmod", path, errno);
    return f;
}

fault copyStream(const ownedFile& from, const std::string& fromPath, const ownedFile& to,
                 const std::string& toPath) {
    const auto buffer = std::make_unique<char[]>(copyBufferSize);
    const int in = static_cast<int>(from.handle());
    const int out = static_cast<int>(to.handle());
    if (::lseek(in, 0, SEEK_SET) < 0) return sysError("seek", fromPath, errno);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), copyBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read", fromPath, errno);
        }
        if (n == 0) return std::nullopt;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return sysError("write", toPath, errno);
            }
            done += w;
        }
    }
}

fault closeFile(ownedFile& f, const std::string& path) {
    if (!f.isOpen()) return std::nullopt;
    if (::close(static_cast<int>(f.release())) != 0) return sysError("close", path, errno);
    return std::nullopt;
}

fault removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
    return std::nullopt;
}

fault renameReplacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + quote(from) + " to", to, errno);
    return std::nullopt;
}

} // namespace halvoren::platform
