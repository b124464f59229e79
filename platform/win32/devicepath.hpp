// Telling device and pipe paths from file paths without opening them.
#pragma once

#include "base/text.hpp"

#include <string_view>

namespace halvoren::platform {

// True for a path in the device namespace ("\\.\pipe\x", "\\.\COM1") and for
// a "\\?\" path that names neither a drive ("\\?\C:\...") nor a share
// ("\\?\UNC\..."). Such paths are pipes and devices; opening one may take a
// pipe instance from its server or never return.
inline bool isDevicePath(std::string_view p) {
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (p.size() < 4 || !sep(p[0]) || !sep(p[1]) || !sep(p[3])) return false;
    const std::string_view rest = p.substr(4);
    const bool drive = rest.size() >= 3 && isAsciiLetter(rest[0]) && rest[1] == ':' && sep(rest[2]);
    if (p[2] == '.') return !drive;
    if (p[2] == '?') {
        const bool share = rest.size() >= 4 && equalsIgnoringAsciiCase(rest.substr(0, 3), "unc") && sep(rest[3]);
        return !drive && !share;
    }
    return false;
}

} // namespace halvoren::platform
