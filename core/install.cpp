// The self-install to the per-user folder.
#include "core/install.hpp"

#include "core/log.hpp"
#include "platform/filecopy.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/userdir.hpp"

namespace halvoren {
namespace {

std::string resolvedOr(const std::string& path) {
    auto resolved = platform::resolveLinks(path);
    return resolved ? *resolved : path;
}

} // namespace

result<std::string> canonicalInstallPath() {
    auto folder = platform::perUserFolder();
    if (!folder) return folder.err();
    if (const fault f = platform::createFolders(*folder, 0755)) return *f;
    return platform::joinPath(*folder, installedProgramName);
}

bool ensureCanonicalInstall(const std::vector<std::string>& args) {
    const auto canonical = canonicalInstallPath();
    if (!canonical) {
        logf("could not determine an install location, running in place: %v", canonical.err());
        return false;
    }
    const auto own = platform::ownExecutablePath();
    if (!own) {
        logf("could not determine this program's own path, running in place: %v", own.err());
        return false;
    }
    const std::string current = resolvedOr(*own);
    const std::string canonicalResolved = resolvedOr(*canonical);
    if (current == *canonical || current == canonicalResolved) return false;

    // Declared first so that it is closed last, after the relaunch.
    auto source = platform::openCopySource(current);
    if (!source) {
        logf("could not read own executable to install it, running in place: %v", source.err());
        return false;
    }
    const std::string tmp = *canonical + ".new";
    auto target = platform::openCopyTarget(tmp);
    if (!target) {
        logf("could not write to the install location, running in place: %v", target.err());
        return false;
    }
    fault copied = platform::copyStream(*source, current, *target, tmp);
    // A close that fails may have lost written bytes, so it fails the copy
    // too: a partial program must never be moved into place.
    const fault closed = platform::closeFile(*target, tmp);
    if (!copied) copied = closed;
    if (copied) {
        platform::removeFile(tmp);
        logf("could not copy self to the install location, running in place: %v", *copied);
        return false;
    }
    if (const fault f = platform::replaceFile(tmp, *canonical)) {
        platform::removeFile(tmp);
        logf("could not finish installing to %q, running in place: %v", *canonical, *f);
        return false;
    }

    logf("installed to %s - relaunching from there", *canonical);
    if (const fault f = platform::startProcess(*canonical, args)) {
        logf("installed, but could not relaunch automatically: %v - run it again from %s", *f, *canonical);
        return false;
    }
    return true;
}

} // namespace halvoren
