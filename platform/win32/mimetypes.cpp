// The system's media types from the "Content Type" value of the extension's
// key under HKEY_CLASSES_ROOT.
#include "platform/mimetypes.hpp"

#include "platform/win32/winerror.hpp"

#include <vector>

namespace halvoren::platform {

namespace {

// Closes the key on every way out.
struct keyOwner {
    HKEY key = nullptr;
    ~keyOwner() {
        if (key != nullptr) RegCloseKey(key);
    }
};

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

std::string readSystemContentType(std::string_view extension) {
    if (extension.size() < 2 || extension[0] != '.') return {};
    keyOwner key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, wide(extension).c_str(), 0, KEY_QUERY_VALUE, &key.key) != ERROR_SUCCESS)
        return {};
    const std::wstring value = stringValue(key.key, L"Content Type");
    return registeredContentType(extension, narrow(value));
}

} // namespace halvoren::platform
