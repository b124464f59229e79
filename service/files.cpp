// The served-file store, and the record a path becomes when it is added.
#include "service/files.hpp"

#include "base/format.hpp"
#include "platform/fileinfo.hpp"
#include "platform/paths.hpp"
#include "service/mediatypes.hpp"

namespace halvoren {

void fileStore::add(fileEntry entry) {
    std::lock_guard lock(mu);
    files.push_back(std::move(entry));
}

std::vector<fileEntry> fileStore::snapshot() const {
    std::lock_guard lock(mu);
    return std::vector<fileEntry>(files.begin(), files.end());
}

std::int64_t fileStore::count() const {
    std::lock_guard lock(mu);
    return static_cast<std::int64_t>(files.size());
}

result<fileEntry> loadFileEntry(const std::string& p) {
    // The system calls would take the path only up to the NUL, and so find
    // another file than the one named.
    if (p.find('\0') != std::string::npos) return errorf("%q names no file: it contains a NUL byte", p);
    auto absolute = platform::makeAbsolute(p);
    if (!absolute) return errorf("resolving %q: %w", p, absolute.err());
    const std::string& path = *absolute;
    const auto info = platform::statFile(path);
    if (!info) return wrapf("cannot read %q: %w", path, info.err());
    if (info->isFolder) return errorf("%q is a directory, NORV only serves individual files", path);
    // A pipe or device would never end, or never answer, when read.
    if (info->isSpecial) return errorf("%q is not a regular file, NORV only serves individual files", path);
    return fileEntry{path, platform::baseName(path), info->size, detectContentType(path)};
}

} // namespace halvoren
