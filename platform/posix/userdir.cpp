// The per-user folder on Linux: inside the XDG data folder, where per-user
// programs and their data live.
#include "platform/userdir.hpp"

#include "platform/paths.hpp"
#include "platform/posix/xdg.hpp"

#include <cstdlib>

namespace halvoren::platform {

const char* const installedProgramName = "halvoren-companion";

result<std::string> userDataFolder() {
    // A relative $XDG_DATA_HOME is invalid and ignored, like an unset one.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return cleanPath(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return error{"neither $XDG_DATA_HOME nor $HOME are defined"};
    if (home[0] != '/') return error{"$HOME is not an absolute path"};
    return joinPath(joinPath(home, ".local"), "share");
}

result<std::string> perUserFolder() {
    result<std::string> base = userDataFolder();
    if (!base) return base.err();
    return joinPath(*base, perUserFolderName);
}

} // namespace halvoren::platform
