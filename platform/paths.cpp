// Lexical path cleaning after the model of Go's path/filepath.Clean.
#include "platform/paths.hpp"

#include <vector>

namespace halvoren::platform {
namespace {

bool isSlash(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }

// Cleans the part after any volume prefix; `sep` is written between elements.
template <class IsSep>
std::string cleanBody(std::string_view p, IsSep isSep, char sep) {
    const bool rooted = !p.empty() && isSep(p[0]);
    std::vector<std::string_view> parts;
    std::size_t dotdotFloor = 0; // leading ".." of a relative path are kept
    for (std::size_t i = 0; i < p.size();) {
        while (i < p.size() && isSep(p[i])) ++i;
        std::size_t j = i;
        while (j < p.size() && !isSep(p[j])) ++j;
        const std::string_view elem = p.substr(i, j - i);
        i = j;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (parts.size() > dotdotFloor) parts.pop_back();
            else if (!rooted) {
                parts.push_back(elem);
                dotdotFloor = parts.size();
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    if (rooted) out.push_back(sep);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back(sep);
        out.append(parts[k]);
    }
    return out;
}

} // namespace

std::string cleanSlashPath(std::string_view p) {
    std::string out = cleanBody(p, isSlash, '/');
    return out.empty() ? "." : out;
}

std::string_view windowsVolumeName(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        return p.substr(0, 2);
    // \\host\share, \\?\C:, \\.\device
    if (p.size() >= 3 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2])) {
        std::size_t i = 2;
        while (i < p.size() && !isWinSep(p[i])) ++i; // host
        if (i >= p.size()) return p;
        std::size_t j = i + 1;
        while (j < p.size() && !isWinSep(p[j])) ++j; // share
        if (j == i + 1) return p.substr(0, i);
        return p.substr(0, j);
    }
    return {};
}

std::string cleanWindowsPath(std::string_view p) {
    const std::string_view volume = windowsVolumeName(p);
    std::string vol(volume);
    for (char& c : vol)
        if (c == '/') c = '\\';
    const std::string_view body = p.substr(volume.size());
    if (body.empty()) {
        if (vol.size() > 1 && vol[1] != ':') return vol; // a share alone
        return vol + ".";
    }
    std::string out = cleanBody(body, isWinSep, '\\');
    if (out.empty()) return vol + ".";
    // Cleaning "./c:" or "a\\..\\c:" must not leave text that reads as a
    // drive: keep such a first element behind ".\\".
    if (vol.empty() && out.substr(0, out.find('\\')).find(':') != std::string::npos) out = ".\\" + out;
    return vol + out;
}

std::string baseNameSlash(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    const auto slash = p.find_last_of('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return std::string(p);
}

std::string baseNameWindows(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && isWinSep(p.back())) p.remove_suffix(1);
    p = p.substr(windowsVolumeName(p).size());
    std::size_t i = p.size();
    while (i > 0 && !isWinSep(p[i - 1])) --i;
    p = p.substr(i);
    if (p.empty()) return "\\";
    return std::string(p);
}

} // namespace halvoren::platform
