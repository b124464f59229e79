// The per-user folder that holds the log and the installed program.
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

// Windows: %AppData%\Halvoren. Linux: $XDG_DATA_HOME/Halvoren, else
// $HOME/.local/share/Halvoren; a relative $XDG_DATA_HOME is ignored, as the
// XDG base-directory rules ask. Fails when no usable base is set.
result<std::string> perUserFolder();

// The name of the per-user folder inside the system's per-user data folder.
inline constexpr const char* perUserFolderName = "Halvoren";

// The permission bits the per-user folder is made with, and the folders
// above it that are missing too, where the system has such bits (Linux):
// only its owner may read the log or replace the installed program there.
// Windows takes no bits; a folder in AppData is its owner's already.
inline constexpr unsigned perUserFolderMode = 0700;

// The installed program's file name in the per-user folder, in the form the
// system's own programs take: "Halvoren-Companion.exe" on Windows,
// "halvoren-companion" on Linux.
extern const char* const installedProgramName;

} // namespace halvoren::platform
