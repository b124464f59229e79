// Opening an address or a file with the user's default handler.
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

// Windows: "rundll32.exe url.dll,FileProtocolHandler TARGET", started from the
// system folder. Elsewhere: "xdg-open TARGET" from the search path. Not waited
// for.
fault openWithDefaultHandler(const std::string& target);

} // namespace halvoren::platform
