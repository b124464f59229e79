// Win32 failures as one-line messages, and wide-string helpers for the calls.
#pragma once

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <windows.h>

#include <string>
#include <string_view>

namespace halvoren::platform {

inline std::wstring wide(std::string_view s) {
    const std::u16string u = toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view s) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// The system's text for `code`, without the trailing line break.
inline std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = trimEnd(narrow(std::wstring_view(buffer, n)), "\n\r ");
    if (buffer != nullptr) LocalFree(buffer);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

// `open "C:\\x": The system cannot find the file specified.`: the path in %q
// form, so that no byte of it can start a log line.
inline error winError(std::string_view op, std::string_view path, DWORD code) {
    std::string msg(op);
    if (!path.empty()) {
        msg += ' ';
        msg += quote(path);
    }
    return error{msg + ": " + systemMessage(code)};
}

} // namespace halvoren::platform
