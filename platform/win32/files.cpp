// Log sinks and folder creation on Windows.
#include "platform/files.hpp"

#include "platform/paths.hpp"
#include "platform/win32/winerror.hpp"

namespace halvoren::platform {
namespace {

sink fromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return sink{-1};
    return sink{reinterpret_cast<std::intptr_t>(h)};
}

} // namespace

sink standardOutput() { return fromHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }
sink standardError() { return fromHandle(GetStdHandle(STD_ERROR_HANDLE)); }

result<sink> openLogFile(const std::string& path) {
    // FILE_APPEND_DATA alone makes every write land at the current end, also
    // while other processes append. The handle is not inheritable.
    const HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    return fromHandle(h);
}

const bool concurrentWritesStayWhole = false;

bool keepsNothing(sink s) { return s.handle == -1; }

bool writeAll(sink s, std::string_view bytes) {
    if (s.handle == -1) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(s.handle);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
        if (written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

fault createFolders(const std::string& path, unsigned) {
    const std::wstring w = wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
        return winError("mkdir", path, ERROR_DIRECTORY);
    }
    const std::string parent = cleanWindowsPath(path + "\\..");
    if (parent != path && parent.size() < path.size()) {
        if (auto f = createFolders(parent, 0)) return f;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
        const DWORD err = GetLastError();
        attrs = GetFileAttributesW(w.c_str());
        if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return std::nullopt;
        return winError("mkdir", path, err);
    }
    return std::nullopt;
}

} // namespace halvoren::platform
