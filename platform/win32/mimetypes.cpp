// The system's media types from the "Content Type" value of the extension's
// class key.
#include "platform/mimetypes.hpp"

#include "platform/win32/registry.hpp"
#include "platform/win32/winerror.hpp"

#include <vector>

namespace halvoren::platform {

namespace {

// The REG_SZ value `name` of `key`, or "" when it is missing or of another type.
std::wstring stringValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return {};
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    std::wstring value(buffer.data(), bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

} // namespace

std::string systemContentType(std::string_view extension) {
    if (extension.size() < 2 || extension[0] != '.') return {};
    // HKEY_CLASSES_ROOT shows the user's key of a class where the user has
    // one, and the machine's key otherwise, never a mix of the two. The two
    // are opened here in that order: Wine's HKEY_CLASSES_ROOT holds the
    // machine's classes alone.
    const std::wstring path = L"Software\\Classes\\" + wide(extension);
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) continue;
        const registryKey key(opened);
        return registeredContentType(extension, narrow(stringValue(opened, L"Content Type")));
    }
    return {};
}

} // namespace halvoren::platform
