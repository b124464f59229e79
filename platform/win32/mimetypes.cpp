// The system's media types from the "Content Type" values of the extension
// keys under HKEY_CLASSES_ROOT.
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

// Registry names compare without regard to case; lower-case them the way the
// system does so that ".PDF" and ".pdf" meet.
std::string lowerName(std::wstring name) {
    if (!name.empty()) CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    return narrow(name);
}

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

contentTypeTable readSystemContentTypes() {
    contentTypeTable table;
    // Key names are at most 255 characters.
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        const LONG rc = RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name.data(), &length, nullptr, nullptr, nullptr,
                                      nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            // A name too long for the buffer is not an extension; anything
            // else ends the walk with what was read so far.
            if (rc == ERROR_MORE_DATA) continue;
            break;
        }
        if (length < 2 || name[0] != L'.') continue;
        keyOwner key;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name.data(), 0, KEY_QUERY_VALUE, &key.key) != ERROR_SUCCESS) continue;
        const std::wstring value = stringValue(key.key, L"Content Type");
        if (value.empty()) continue;
        const std::string extension = lowerName(std::wstring(name.data(), length));
        const std::string type = registeredContentType(extension, narrow(value));
        if (!type.empty()) table[extension] = type;
    }
    return table;
}

} // namespace halvoren::platform
