// The per-user folder on Linux: the XDG config folder, as desktop programs use.
#include "platform/userdir.hpp"

#include "platform/paths.hpp"

#include <cstdlib>

namespace halvoren::platform {

result<std::string> perUserFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && *xdg != '\0') {
        base = xdg;
        if (base[0] != '/') return error{"path in $XDG_CONFIG_HOME is relative"};
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
        base = joinPath(home, ".config");
    }
    return joinPath(base, perUserFolderName);
}

} // namespace halvoren::platform
