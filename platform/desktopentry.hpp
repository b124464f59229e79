// The desktop's "Open with" list where desktop entries hold it (the Linux
// desktops): an entry offers a program for some file types, and choosing it
// there starts the program with the chosen file. Windows keeps the list in
// the registry instead (platform/registry.hpp).
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

struct openWithEntry {
    std::string name;     // the program's name in the list
    std::string exePath;  // started with the chosen file as its only argument
    std::string mimeType; // the file type offered for, e.g. "application/pdf"
};

bool hasDesktopEntries();

// Writes the program's desktop entry and installs the program's icon images
// (built into it) into the user's icon theme, replacing earlier ones. Listed for the type only: no
// default program is chosen, and the entry is kept out of application menus.
fault writeOpenWithEntry(const openWithEntry& entry);

} // namespace halvoren::platform
