// Reading files on Windows with positioned reads, sharing the file with
// writers so that a growing log can still be appended to.
#include "platform/fileread.hpp"

#include "platform/win32/devicepath.hpp"
#include "platform/win32/winerror.hpp"

namespace halvoren::platform {

struct readableFile {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~readableFile() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

namespace {

std::int64_t unixSeconds(const FILETIME& ft) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

} // namespace

openedFile openForReading(const std::string& path) {
    openedFile out;
    if (isDevicePath(path)) {
        out.failure = openFailure::other;
        out.err = error{"open " + quote(path) + ": not a regular file"};
        return out;
    }
    // Every sharing mode: a program writing a log must still be able to
    // append to it, rename it and delete it while a slow page reads it.
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        out.failure = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME
                          ? openFailure::notFound
                      : err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? openFailure::accessDenied
                                                                                      : openFailure::other;
        out.err = winError("open", path, err);
        return out;
    }
    auto file = std::make_shared<readableFile>();
    file->h = h;
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h, &info)) {
        out.failure = openFailure::other;
        out.err = winError("stat", path, GetLastError());
        return out;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        out.failure = openFailure::other;
        out.err = error{"open " + quote(path) + ": not a regular file"};
        return out;
    }
    out.file = std::move(file);
    out.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out.modifiedUnixSeconds = unixSeconds(info.ftLastWriteTime);
    return out;
}

std::int64_t readAt(readableFile& file, std::int64_t offset, char* buffer, std::size_t count) {
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD ask = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (!ReadFile(file.h, buffer, ask, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    return got;
}

std::int64_t readIfCachedAt(readableFile&, std::int64_t, char*, std::size_t) {
    // Windows has no read that is sure not to wait: every read goes to the pool.
    return readWouldWait;
}

} // namespace halvoren::platform
