// Native path operations with '/' separators.
#include "platform/paths.hpp"

#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace halvoren::platform {

std::string cleanPath(std::string_view p) { return cleanSlashPath(p); }

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanSlashPath(b);
    if (b.empty()) return cleanSlashPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanSlashPath(joined);
}

std::string baseName(std::string_view p) { return baseNameSlash(p); }

result<std::string> makeAbsolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return cleanSlashPath(p);
    std::string cwd(PATH_MAX, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return sysError("getwd", "", errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return joinPath(cwd, p);
}

} // namespace halvoren::platform
