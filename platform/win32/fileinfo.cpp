// File metadata from an open handle, so links are followed to their target.
#include "platform/fileinfo.hpp"

#include "platform/win32/devicepath.hpp"
#include "platform/win32/winerror.hpp"

namespace halvoren::platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t unixEpochAsFileTime = 116444736000000000;

std::int64_t unixSeconds(FILETIME ft) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
        unixEpochAsFileTime;
    // Floor, so that times before 1970 round down like the POSIX build's.
    std::int64_t seconds = ticks / 10000000;
    if (ticks % 10000000 < 0) --seconds;
    return seconds;
}

// Closes the handle on every way out.
struct handleOwner {
    HANDLE h;
    ~handleOwner() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

} // namespace

result<fileInfo> statFile(const std::string& path) {
    // A device or pipe is not opened at all: opening a pipe would take one of
    // its server's instances, and reading a device may never end.
    if (isDevicePath(path)) return fileInfo{.isSpecial = true};
    // No access rights beyond attributes, every sharing mode so that a file
    // open in another program can still be examined, and backup semantics
    // so that folders open too.
    const handleOwner file{CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return winError("stat", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return winError("stat", path, GetLastError());
    return fileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                              info.nFileSizeLow),
                    unixSeconds(info.ftLastWriteTime), GetFileType(file.h) != FILE_TYPE_DISK};
}

} // namespace halvoren::platform
