// GetOpenFileNameW for a single existing file, with the classic MAX_PATH
// buffer: a longer path makes the dialog fail (FNERR_BUFFERTOOSMALL).
#include "platform/filedialog.hpp"

#include "base/format.hpp"
#include "platform/win32/winerror.hpp"

#include <commdlg.h>

#include <cstdio>
#include <cwchar>

namespace halvoren::platform {

bool fileDialogAvailable() { return true; }

result<std::string> chooseFileToOpen(const std::string& title, const std::string& filter) {
    const std::wstring wideTitle = wide(title);
    const std::wstring wideFilter = wide(filter); // keeps the embedded NULs
    wchar_t file[MAX_PATH] = {};

    OPENFILENAMEW request = {};
    request.lStructSize = sizeof request;
    request.hwndOwner = nullptr;
    request.lpstrFilter = wideFilter.c_str();
    request.nFilterIndex = 1;
    request.lpstrFile = file;
    request.nMaxFile = MAX_PATH;
    request.lpstrTitle = wideTitle.c_str();
    request.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;

    if (GetOpenFileNameW(&request)) return narrow(std::wstring_view(file, wcsnlen(file, MAX_PATH)));
    const DWORD code = CommDlgExtendedError();
    if (code == 0) return error{fileDialogCancelled};
    char hexCode[16];
    std::snprintf(hexCode, sizeof hexCode, "0x%04lX", static_cast<unsigned long>(code));
    return errorf("the file dialog failed with error code %s", hexCode);
}

} // namespace halvoren::platform
