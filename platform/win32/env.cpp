// Environment variables on Windows, through the wide calls.
#include "platform/env.hpp"

#include "platform/win32/winerror.hpp"

#include <vector>

namespace halvoren::platform {

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring w = wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(w.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
        buffer.resize(n);
    }
}

void setEnv(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetEnv(const std::string& name) { SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

std::vector<std::string> perUserFolderVariables() { return {"AppData"}; }

} // namespace halvoren::platform
