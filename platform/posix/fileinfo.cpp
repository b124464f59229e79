// File metadata through stat(2), which follows links.
#include "platform/fileinfo.hpp"

#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace halvoren::platform {

result<fileInfo> statFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
    return fileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtime), !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)};
}

} // namespace halvoren::platform
