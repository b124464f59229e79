// Whether the Windows build runs under Wine, whose ntdll has an export of its own.
#include "../child.hpp"

#include <windows.h>

namespace testutil {

bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace testutil
