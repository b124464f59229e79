// The self-install to the per-user folder.
#include "app/install.hpp"

#include "base/log.hpp"
#include "base/startupwait.hpp"
#include "app/instance.hpp"
#include "platform/filecopy.hpp"
#include "platform/filelock.hpp"
#include "platform/fileread.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/userdir.hpp"

#include <algorithm>
#include <vector>

namespace halvoren {

namespace asio = boost::asio;

namespace {

std::string resolvedOr(const std::string& path) {
    auto resolved = platform::resolveLinks(path);
    return resolved ? *resolved : path;
}

// True when both files hold the same bytes; false also when either cannot be
// read.
bool sameContents(const std::string& a, const std::string& b) {
    const platform::openedFile fa = platform::openForReading(a);
    const platform::openedFile fb = platform::openForReading(b);
    if (!fa.file || !fb.file || fa.isFolder || fb.isFolder || fa.size != fb.size) return false;
    std::vector<char> ba(platform::copyBufferSize), bb(platform::copyBufferSize);
    for (std::int64_t offset = 0; offset < fa.size;) {
        const std::int64_t n = platform::readAt(*fa.file, offset, ba.data(), ba.size());
        if (n <= 0) return false;
        for (std::int64_t got = 0; got < n;) {
            const std::int64_t m = platform::readAt(*fb.file, offset + got, bb.data() + got,
                                                    static_cast<std::size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (!std::equal(ba.begin(), ba.begin() + n, bb.begin())) return false;
        offset += n;
    }
    return true;
}

// This program's own file, opened the first time it is asked for.
const result<platform::ownedFile>& ownProgram() {
    static const result<platform::ownedFile> file = platform::openOwnExecutable();
    return file;
}

bool relaunch(const asio::any_io_executor& waits, const std::string& canonical, const std::vector<std::string>& args) {
    const startupWait waiting(waits, format("the system to start %s", canonical));
    if (const fault f = platform::startProcess(canonical, args)) {
        logf("installed, but could not relaunch automatically: %v - run it again from %s", *f, canonical);
        return false;
    }
    return true;
}

} // namespace

void keepOwnProgramOpen() { (void)ownProgram(); }

result<std::string> canonicalInstallPath() {
    auto folder = platform::perUserFolder();
    if (!folder) return folder.err();
    if (const fault f = platform::createFolders(*folder, platform::perUserFolderMode)) return *f;
    return platform::joinPath(*folder, installedProgramName);
}

bool ensureCanonicalInstall(const asio::any_io_executor& waits, const std::vector<std::string>& args,
                            const std::function<void()>& actAsSecondCopy) {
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

    // Opened at start and kept until the process ends: the copy is of the
    // program that runs, whatever the path names by now.
    const auto& source = ownProgram();
    if (!source) {
        logf("could not read own executable to install it, running in place: %v", source.err());
        return false;
    }

    // Copies started together install one at a time. The lock is held until
    // the installed copy has been started (and, when actAsSecondCopy is
    // given, until it answers), so no other copy writes the ".new" file
    // meanwhile, starts a program still being written, or copies again behind
    // the winner's back. A lock file that cannot be had at all stops nothing: the steps
    // below report their own failures as they always have.
    auto lock = [&] {
        const startupWait waiting(waits, format("%s, held by another copy that is installing", *canonical + ".lock"));
        return platform::lockFile(*canonical + ".lock", installLockPatience);
    }();
    if (lock) {
        const bool waited = lock->state() != platform::lockState::takenAtOnce;
        // Another copy was installing: when it put this very program in
        // place, nothing is copied again.
        const bool installedIsCurrent = [&] {
            const startupWait waiting(waits, format("a comparison of %s with %s", *canonical, current));
            return waited && sameContents(*canonical, current);
        }();
        if (installedIsCurrent || !lock->held()) lock->release();
        // The copy that held the lock has started a companion, which may
        // answer by now. Without a wait, one look costs a refused connection.
        if (actAsSecondCopy && companionAnswersWithin(waits, waited ? raceProbeWindow : std::chrono::milliseconds{0}).holder ==
                                   portHolder::companion) {
            actAsSecondCopy();
            return true;
        }
        if (installedIsCurrent) {
            logf("%s is already installed - relaunching from there", *canonical);
            return relaunch(waits, *canonical, args);
        }
        if (!lock->held()) {
            logf("could not install while another copy is still installing, running in place: waited %v for %s",
                 installLockPatience, *canonical + ".lock");
            return false;
        }
    }

    const std::string tmp = *canonical + ".new";
    auto target = platform::openCopyTarget(tmp);
    if (!target) {
        logf("could not write to the install location, running in place: %v", target.err());
        return false;
    }
    fault copied = [&] {
        const startupWait waiting(waits, format("the copy of this program to %s", tmp));
        return platform::copyStream(*source, current, *target, tmp);
    }();
    // A close that fails may have lost written bytes, so it fails the copy
    // too: a partial program must never be moved into place.
    const fault closed = platform::closeFile(*target, tmp);
    if (!copied) copied = closed;
    if (copied) {
        platform::removeFile(tmp);
        logf("could not copy self to the install location, running in place: %v", *copied);
        return false;
    }
    if (const fault f = platform::renameReplacing(tmp, *canonical)) {
        platform::removeFile(tmp);
        logf("could not finish installing to %q, running in place: %v", *canonical, *f);
        return false;
    }

    logf("installed to %s - relaunching from there", *canonical);
    if (!relaunch(waits, *canonical, args)) return false;
    // Copies that wait for the lock find the new companion answering when
    // they get it, and hand over instead of relaunching once more.
    if (actAsSecondCopy) companionAnswersWithin(waits, raceProbeWindow);
    return true;
}

} // namespace halvoren
