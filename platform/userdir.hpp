// The per-user folder that holds the log and the installed program.
#pragma once

#include "core/error.hpp"

#include <string>

namespace halvoren::platform {

// Windows: %AppData%\Halvoren. Elsewhere: $XDG_CONFIG_HOME/Halvoren, else
// $HOME/.config/Halvoren. Fails when the variables are unset or empty.
result<std::string> perUserFolder();

// The name of the per-user folder inside the system's config folder.
inline constexpr const char* perUserFolderName = "Halvoren";

} // namespace halvoren::platform
