// The "Open with" entry on the Linux desktop: a desktop entry in the user's
// applications folder, listed in that folder's mimeinfo.cache, and the icon
// in the user's hicolor icon theme, all under the XDG data folder. No
// mimeapps.list is touched, so no default program changes.
#include "platform/linux/desktopentry.hpp"

#include "platform/filecopy.hpp"
#include "platform/files.hpp"
#include "platform/linux/iconimages.hpp"
#include "platform/paths.hpp"
#include "platform/posix/syserror.hpp"
#include "platform/posix/xdg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace halvoren::platform {

namespace {

// A string value with backslash, newline, tab and carriage return escaped,
// as desktop files write them.
std::string escapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// The whole of a small text file, or "" when it does not exist.
result<std::string> readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return sysError("open", path, errno);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Writes `bytes` to `path` through a file of its own renamed over it, so a
// reader never sees a half-written file, and copies started together (each
// of them registers) never write into each other's file.
fault writeFileAtomically(const std::string& path, std::string_view bytes) {
    std::string tmp = path + ".new-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return sysError("open", tmp, errno);
    if (::fchmod(fd, 0644) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError("chmod", tmp, err);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return sysError("write", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("close", tmp, err);
    }
    if (fault f = renameReplacing(tmp, path)) {
        ::unlink(tmp.c_str());
        return f;
    }
    return std::nullopt;
}

bool listsEntry(std::string_view list, std::string_view id) {
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == id) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::string mimeCacheWith(const std::string& cache, const std::string& mimeType, const std::string& entryFile) {
    const std::string key = mimeType + "=";
    std::string out;
    bool inGroup = false, done = false, sawGroup = false;
    std::size_t pos = 0;
    while (pos < cache.size()) {
        std::size_t end = cache.find('\n', pos);
        if (end == std::string::npos) end = cache.size();
        std::string line = cache.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.front() == '[') {
            if (inGroup && !done) {
                out += key + entryFile + ";\n";
                done = true;
            }
            inGroup = line == "[MIME Cache]";
            sawGroup = sawGroup || inGroup;
        } else if (inGroup && !done && line.rfind(key, 0) == 0) {
            if (!listsEntry(std::string_view(line).substr(key.size()), entryFile)) {
                if (!line.empty() && line.back() != ';') line += ';';
                line += entryFile + ";";
            }
            done = true;
        }
        out += line + "\n";
    }
    if (!sawGroup) out += "[MIME Cache]\n";
    if (!done) out += key + entryFile + ";\n";
    return out;
}

std::string execValue(const std::string& exePath) {
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; a
    // literal '%' is written "%%" anywhere in Exec.
    std::string arg = "\"";
    for (char c : exePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    arg += "\" %f";
    return arg;
}

std::string desktopEntryText(const openWithEntry& entry) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.5\n";
    text += "Name=" + escapeValue(entry.name) + "\n";
    text += "Exec=" + escapeValue(execValue(entry.exePath)) + "\n";
    text += std::string("Icon=") + desktopEntryId + "\n";
    text += "Terminal=false\n";
    // Offered under "Open with", never listed among the applications.
    text += "NoDisplay=true\n";
    text += "MimeType=" + escapeValue(entry.mimeType) + ";\n";
    return text;
}

std::string iconThemesFolder(const std::string& dataFolder) { return joinPath(dataFolder, "icons"); }

fault registerOpenWith(const openWithEntry& entry) {
    result<std::string> data = userDataFolder();
    if (!data) return data.err();

    // The icons first, so the entry never names an icon that is missing.
    const std::string iconName = std::string(desktopEntryId) + ".png";
    for (const iconImage& image : iconFiles()) {
        const std::string size = std::to_string(image.size) + "x" + std::to_string(image.size);
        const std::string folder = joinPath(joinPath(joinPath(iconThemesFolder(*data), "hicolor"), size), "apps");
        if (fault f = createFolders(folder, 0755)) return f;
        if (fault f = writeFileAtomically(joinPath(folder, iconName), image.bytes)) return f;
    }

    const std::string applications = joinPath(*data, "applications");
    if (fault f = createFolders(applications, 0755)) return f;
    const std::string entryFile = std::string(desktopEntryId) + ".desktop";
    if (fault f = writeFileAtomically(joinPath(applications, entryFile), desktopEntryText(entry))) return f;

    // Desktops find a folder's programs for a type through its
    // mimeinfo.cache (the index update-desktop-database writes), not by
    // reading every entry: the entry is added to the folder's index.
    const std::string cachePath = joinPath(applications, "mimeinfo.cache");
    result<std::string> cache = readSmallFile(cachePath);
    if (!cache) return cache.err();
    return writeFileAtomically(cachePath, mimeCacheWith(*cache, entry.mimeType, entryFile));
}

} // namespace halvoren::platform
