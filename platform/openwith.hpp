// The desktop's "Open with" list: offering a program there for one file
// type, for this user only, without making it the default program. Windows
// keeps the list in the registry, the Linux desktops in desktop entries.
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

struct openWithEntry {
    std::string name;      // the program's name in the list
    std::string exePath;   // started with the chosen file as its only argument
    std::string mimeType;  // the file type offered for, e.g. "application/pdf"
    std::string extension; // the same type as a file-name ending, e.g. ".pdf"
};

// Offers `entry` under "Open with", replacing what an earlier run wrote.
// Windows: the program's name, its open command and the extension under
// HKEY_CURRENT_USER\Software\Classes\Applications\Halvoren-Companion.exe.
// Linux: the desktop entry in the user's applications folder, listed in that
// folder's mimeinfo.cache, and the program's icon images (built into it) in
// the user's icon theme; the entry is kept out of application menus.
fault registerOpenWith(const openWithEntry& entry);

// The command Windows runs for a chosen file: "EXE" "%1". Plain text, so it
// is built and tested on both systems.
std::string openCommandFor(const std::string& exePath);

} // namespace halvoren::platform
