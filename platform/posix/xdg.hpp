// The user's data folder after the XDG base-directory rules.
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
result<std::string> userDataFolder();

} // namespace halvoren::platform
