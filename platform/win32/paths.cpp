// Native path operations with Windows rules.
#include "platform/paths.hpp"

#include "platform/win32/winerror.hpp"

#include <vector>

namespace halvoren::platform {

std::string cleanPath(std::string_view p) { return cleanWindowsPath(p); }

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanWindowsPath(b);
    if (b.empty()) return cleanWindowsPath(a);
    std::string joined(a);
    joined += '\\';
    joined += b;
    return cleanWindowsPath(joined);
}

std::string baseName(std::string_view p) { return baseNameWindows(p); }

result<std::string> makeAbsolute(const std::string& p) {
    const std::wstring w = wide(p.empty() ? "." : p);
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return winError("GetFullPathName", p, GetLastError());
        if (n < buffer.size()) return cleanWindowsPath(narrow(std::wstring_view(buffer.data(), n)));
        buffer.resize(n + 1);
    }
}

} // namespace halvoren::platform
