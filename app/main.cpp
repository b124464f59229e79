// Program entry: the start-up decisions. A started copy becomes the notifier,
// the hand-off copy, the installer or the companion itself.
#include "app/companion.hpp"
#include "app/install.hpp"
#include "app/logging.hpp"
#include "app/probe.hpp"
#include "base/log.hpp"
#include "platform/args.hpp"
#include "platform/messagebox.hpp"
#include "shell/tray_shell.hpp"
#include "shell/tray_texts.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* alreadyRunningText =
    "Halvoren Companion is already running - look for its icon in your system tray.";

// What a copy does once it knows that a companion runs: the notice without
// paths, the hand-off with them.
void actAsSecondCopy(const std::vector<std::string>& initialPaths) {
    using namespace halvoren;
    if (initialPaths.empty()) {
        logLine("a companion is already running - not starting a second one");
        platform::showMessageBox(productTitle, alreadyRunningText, platform::boxIcon::information);
    } else if (std::string whyNot; handOffToRunningInstance(initialPaths, listenPort, &whyNot)) {
        logLine("a companion is already running - handed the requested file(s) off to it instead of starting a "
                "second one");
    } else {
        logf("a companion is already running, but could not hand the requested file(s) off to it: %s", whyNot);
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace halvoren;
    keepOwnProgramOpen(); // before anything else: see keepOwnProgramOpen
    setLogSinks({platform::standardError()}); // until the log file is open
    const std::string logPath = setupLogging();
    const std::vector<std::string> initialPaths = platform::commandLineArguments(argc, argv);

    // The probe comes first: a copy started from anywhere, a download folder
    // included, hands its paths over without installing anything.
    const portFinding found = probePort();
    if (found.holder == portHolder::companion) {
        actAsSecondCopy(initialPaths);
        return 0;
    }
    // Another user's program on the port gets nothing, not even the
    // install's hand-over: no path of this user's may reach it.
    if (found.holder == portHolder::otherUser) {
        reportPortHeldByOtherUser(found.owner);
        return 0;
    }

    // Copies started at the same moment (one per file chosen for "Open with")
    // all find no companion. A copy that loses the race, for the install or
    // for the port, becomes a second copy after all once the winner answers.
    if (ensureCanonicalInstall(initialPaths, [&initialPaths] { actAsSecondCopy(initialPaths); })) return 0;

    runtime threads;
    runShell(threads, initialPaths, logPath, [&initialPaths, &threads](const shellLinks& shell) {
        companionOptions options;
        options.threads = &threads;
        options.initialPaths = initialPaths;
        options.updateStatus = shell.updateStatus;
        options.endTrayLoop = shell.endTrayLoop;
        options.handPathsToPortHolder = [&initialPaths] {
            const portFinding holder = companionAnswersWithin(raceProbeWindow);
            if (holder.holder == portHolder::companion) actAsSecondCopy(initialPaths);
            return holder;
        };
        return startCompanion(std::move(options));
    });
    threads.join();
    // The server's connections, tail streams and menu tasks may still be
    // running on their threads. A normal return would run static destructors
    // (the logger's among them) underneath them, so the process ends here
    // without that teardown. Every log line has already been written whole.
    std::fflush(nullptr);
    std::_Exit(0);
}
