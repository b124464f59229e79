// MessageBoxW without an owner window, blocking the calling task.
#include "platform/messagebox.hpp"

#include "platform/win32/winerror.hpp"

namespace halvoren::platform {

const char* const endStuckCopyAdvice = "check Task Manager for Halvoren-Companion.exe and end it";

void showMessageBox(const std::string& title, const std::string& text, boxIcon icon) {
    const UINT type = MB_OK | (icon == boxIcon::error ? MB_ICONERROR : MB_ICONINFORMATION);
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), type);
}

} // namespace halvoren::platform
