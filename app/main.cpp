// Program entry: the start-up decisions. A started copy becomes the notifier,
// the hand-off copy, the installer or the companion itself.
#include "app/companion.hpp"
#include "app/install.hpp"
#include "app/instance.hpp"
#include "app/logging.hpp"
#include "base/log.hpp"
#include "platform/args.hpp"
#include "shell/tray_shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace {

// The tray shell around the companion core, until the companion quits. A
// copy that loses the race for the port to another copy calls
// `actAsSecondCopy` instead of serving.
void runCompanion(halvoren::runtime& threads, const std::vector<std::string>& initialPaths,
                  const std::string& logPath, const std::function<void()>& actAsSecondCopy) {
    using namespace halvoren;
    runShell(threads, initialPaths, logPath, [&initialPaths, &threads, &actAsSecondCopy](const shellLinks& shell) {
        companionOptions options;
        options.threads = &threads;
        options.initialPaths = initialPaths;
        options.updateStatus = shell.updateStatus;
        options.endTrayLoop = shell.endTrayLoop;
        options.actAsSecondCopy = actAsSecondCopy;
        return startCompanion(std::move(options));
    });
}

} // namespace

int main(int argc, char** argv) {
    using namespace halvoren;
    keepOwnProgramOpen(); // before anything else: see keepOwnProgramOpen
    setLogSinks({platform::standardError()}); // until the log file is open
    const std::string logPath = setupLogging();
    const std::vector<std::string> initialPaths = platform::commandLineArguments(argc, argv);
    // Every thread of the run: the program's own loop (timers, tray clicks,
    // the quit; the start-up waits tell of themselves there), the network
    // loops and the pool. Joined on every way out of main.
    runtime threads;
    const std::function<void()> secondCopy = [&] { actAsSecondCopy(threads.control(), initialPaths); };

    // The probe comes first: a copy started from anywhere, a download folder
    // included, hands its paths off without installing anything. Another
    // user's program on the port gets nothing, not even the install's
    // hand-off: no path of this user's may reach it.
    switch (const portFinding found = probePort(threads.control()); found.holder) {
    case portHolder::companion: secondCopy(); return 0;
    case portHolder::otherUser: reportPortHeldByOtherUser(found.owner); return 0;
    case portHolder::nobody: break;
    }

    // Copies started at the same moment (one per file chosen for "Open with")
    // all find no companion. A copy that loses the race, for the install or
    // for the port, becomes a second copy after all once the winner answers.
    if (ensureCanonicalInstall(threads.control(), initialPaths, secondCopy)) return 0;

    runCompanion(threads, initialPaths, logPath, secondCopy);
    return 0; // the threads are joined on the way out, and every log line is written
}
