// Log sinks and folder creation on POSIX systems.
#include "platform/files.hpp"

#include "platform/paths.hpp"
#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvoren::platform {

namespace {

// A write to a pipe whose reader has gone (`companion | head -1`) must fail
// that one sink with EPIPE, not end the program with SIGPIPE. Sockets never
// raise it (Asio sends with MSG_NOSIGNAL), so only the log's sinks need this;
// started programs get the default action back.
[[maybe_unused]] const bool brokenPipesIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

sink standardOutput() { return sink{STDOUT_FILENO}; }
sink standardError() { return sink{STDERR_FILENO}; }

result<sink> openLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open", path, errno);
    return sink{fd};
}

bool keepsNothing(sink s) {
    if (s.handle < 0) return true;
    struct stat written {}, null {};
    if (::fstat(static_cast<int>(s.handle), &written) != 0 || !S_ISCHR(written.st_mode)) return false;
    return ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && written.st_rdev == null.st_rdev;
}

const bool concurrentWritesStayWhole = true;

bool writeAll(sink s, std::string_view bytes) {
    if (s.handle < 0) return false;
    const int fd = static_cast<int>(s.handle);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

fault createFolders(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, ENOTDIR);
    }
    const std::string parent = cleanSlashPath(path + "/..");
    if (parent != path && parent != "." && parent != "/") {
        if (auto f = createFolders(parent, mode)) return f;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, err);
    }
    return std::nullopt;
}

} // namespace halvoren::platform
