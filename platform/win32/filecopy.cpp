// File operations of the self-install on Windows.
#include "platform/filecopy.hpp"

#include "platform/process.hpp"
#include "platform/win32/winerror.hpp"

#include <memory>

namespace halvoren::platform {
namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

ownedFile& ownedFile::operator=(ownedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(asHandle(handle_));
        handle_ = other.release();
    }
    return *this;
}

ownedFile::~ownedFile() {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
}

result<ownedFile> openCopySource(const std::string& path) {
    // The running executable is open for the image loader; sharing read and
    // delete access lets this open succeed beside it.
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    return ownedFile(reinterpret_cast<std::intptr_t>(h));
}

result<ownedFile> openOwnExecutable() {
    const auto own = ownExecutablePath();
    if (!own) return own.err();
    return openCopySource(*own);
}

result<ownedFile> openCopyTarget(const std::string& path) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    return ownedFile(reinterpret_cast<std::intptr_t>(h));
}

fault copyStream(const ownedFile& from, const std::string& fromPath, const ownedFile& to,
                 const std::string& toPath) {
    const auto buffer = std::make_unique<char[]>(copyBufferSize);
    if (!SetFilePointerEx(asHandle(from.handle()), LARGE_INTEGER{}, nullptr, FILE_BEGIN))
        return winError("seek", fromPath, GetLastError());
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(asHandle(from.handle()), buffer.get(), static_cast<DWORD>(copyBufferSize), &n, nullptr))
            return winError("read", fromPath, GetLastError());
        if (n == 0) return std::nullopt;
        for (DWORD done = 0; done < n;) {
            DWORD w = 0;
            if (!WriteFile(asHandle(to.handle()), buffer.get() + done, n - done, &w, nullptr))
                return winError("write", toPath, GetLastError());
            if (w == 0) return winError("write", toPath, ERROR_WRITE_FAULT);
            done += w;
        }
    }
}

fault closeFile(ownedFile& f, const std::string& path) {
    if (!f.isOpen()) return std::nullopt;
    if (!CloseHandle(asHandle(f.release()))) return winError("close", path, GetLastError());
    return std::nullopt;
}

fault removeFile(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) return winError("remove", path, GetLastError());
    return std::nullopt;
}

fault renameReplacing(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return winError("rename " + quote(from) + " to", to, GetLastError());
    return std::nullopt;
}

} // namespace halvoren::platform
