// HKEY_CURRENT_USER through RegCreateKeyExW and RegSetValueExW.
#include "platform/win32/registry.hpp"

#include "platform/win32/winerror.hpp"

namespace halvoren::platform {

void registryKey::close() {
    if (handle != nullptr) RegCloseKey(static_cast<HKEY>(handle));
    handle = nullptr;
}

result<registryKey> createUserKey(const std::string& path) {
    HKEY key = nullptr;
    // Always by the full path from the hive's root, never relative to a key
    // opened earlier; KEY_SET_VALUE is all that writing values needs.
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return winError("RegCreateKeyExW", "HKEY_CURRENT_USER\\" + path, static_cast<DWORD>(status));
    }
    return registryKey(key);
}

fault setStringValue(const registryKey& key, const std::string& name, const std::string& data) {
    const std::wstring wideName = wide(name);
    const std::wstring wideData = wide(data);
    // REG_SZ sizes are in bytes and count the terminating NUL.
    const DWORD bytes = static_cast<DWORD>((wideData.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(static_cast<HKEY>(key.handle), wideName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wideData.c_str()), bytes);
    if (status != ERROR_SUCCESS) {
        return winError("RegSetValueExW", name.empty() ? std::string("(default)") : name,
                        static_cast<DWORD>(status));
    }
    return std::nullopt;
}

} // namespace halvoren::platform
