// The per-user folder on Windows: the roaming application-data folder.
#include "platform/userdir.hpp"

#include "platform/paths.hpp"
#include "platform/win32/winerror.hpp"

#include <vector>

namespace halvoren::platform {

const char* const installedProgramName = "Halvoren-Companion.exe";

result<std::string> perUserFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetEnvironmentVariableW(L"AppData", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n > buffer.size()) {
        buffer.resize(n);
        n = GetEnvironmentVariableW(L"AppData", buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (n == 0 || n > buffer.size()) return error{"%AppData% is not defined"};
    return joinPath(narrow(std::wstring_view(buffer.data(), n)), perUserFolderName);
}

} // namespace halvoren::platform
