// Fuzzes the lexical path cleaners (slash rules, Windows rules, request
// paths): cleaning is idempotent, leaves no "." or needless ".." element and
// no doubled separator, and a rooted path stays rooted.
#include "platform/paths.hpp"
#include "service/dispatch.hpp"
#include "service/http_server.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <vector>

namespace {

using namespace fuzzcheck;
using halvoren::platform::cleanSlashPath;
using halvoren::platform::cleanWindowsPath;
using halvoren::platform::windowsVolumeName;

std::vector<std::string_view> elements(std::string_view p, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == sep) {
            out.push_back(p.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The part of a clean path after its root (if any), split at `sep`: no
// element is empty or ".", and ".." appears only as a leading run of a
// relative path.
void checkElements(std::string_view rest, char sep, bool rooted, const std::string& clean) {
    if (rest.empty()) return;
    bool leadingDots = !rooted;
    for (const auto e : elements(rest, sep)) {
        check(!e.empty(), "clean path holds an empty element", clean);
        check(e != "." || clean == ".", "clean path holds a \".\" element", clean);
        if (e == "..") check(leadingDots, "clean path holds a \"..\" that could be resolved", clean);
        else leadingDots = false;
    }
}

void slashRules(const std::string& p) {
    const std::string c = cleanSlashPath(p);
    check(!c.empty(), "clean slash path is empty", p);
    check(cleanSlashPath(c) == c, "cleanSlashPath is not idempotent", p);
    const bool rooted = !p.empty() && p[0] == '/';
    check(rooted == (c[0] == '/'), "cleanSlashPath changed whether the path is rooted", p);
    if (rooted) {
        checkElements(std::string_view(c).substr(1), '/', true, c);
    } else {
        checkElements(c == "." ? std::string_view() : std::string_view(c), '/', false, c);
    }
}

void windowsRules(const std::string& p) {
    const std::string c = cleanWindowsPath(p);
    check(!c.empty(), "clean Windows path is empty", p);
    check(cleanWindowsPath(c) == c, "cleanWindowsPath is not idempotent", p);
    check(c.find('/') == std::string::npos, "clean Windows path holds a forward slash", p);
    const std::string_view volume = windowsVolumeName(c);
    std::string expectedVolume(windowsVolumeName(p));
    for (char& ch : expectedVolume)
        if (ch == '/') ch = '\\';
    // A share-less "\\\\host" followed by more elements may take the next
    // element as its share; the text of the volume itself is always kept.
    check(volume.substr(0, expectedVolume.size()) == expectedVolume, "cleanWindowsPath changed the drive or share", p);
    const std::string_view afterVolume = std::string_view(p).substr(windowsVolumeName(p).size());
    const bool rooted = !afterVolume.empty() && (afterVolume[0] == '/' || afterVolume[0] == '\\');
    std::string_view rest = std::string_view(c).substr(expectedVolume.size());
    if (rooted) {
        check(!rest.empty() && rest[0] == '\\', "cleanWindowsPath lost the root", p);
        rest.remove_prefix(1);
    } else if (!rest.empty() && rest[0] == '\\') {
        fail("cleanWindowsPath made a relative path rooted", p);
    }
    if (rest == ".") rest = {};
    // A first element with a colon stays behind ".\\" so it never reads as
    // a drive.
    if (!rooted && rest.substr(0, 2) == ".\\" && rest.substr(2, rest.find('\\', 2) - 2).find(':') != std::string_view::npos)
        rest.remove_prefix(2);
    checkElements(rest, '\\', rooted, c);
}

void requestRules(const std::string& p) {
    const std::string c = halvoren::cleanRequestPath(p);
    check(!c.empty() && c[0] == '/', "clean request path is not rooted", p);
    check(halvoren::cleanRequestPath(c) == c, "cleanRequestPath is not idempotent", p);
    const bool trailing = !p.empty() && p.back() == '/';
    if (c != "/") {
        check(trailing == (c.back() == '/'), "cleanRequestPath changed the trailing slash", p);
        std::string_view rest = std::string_view(c).substr(1);
        if (trailing) rest.remove_suffix(1);
        checkElements(rest, '/', true, c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string p(reinterpret_cast<const char*>(data), size);
    slashRules(p);
    windowsRules(p);
    requestRules(p);
    return 0;
}
