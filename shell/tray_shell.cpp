// The tray shell's start-up steps, status line and menu actions.
#include "shell/tray_shell.hpp"

#include "base/log.hpp"
#include "base/startupwait.hpp"
#include "build_settings.hpp"
#include "platform/filedialog.hpp"
#include "platform/messagebox.hpp"
#include "platform/opener.hpp"
#include "platform/tray.hpp"
#include "service/blocking.hpp"
#include "shell/menu_clicks.hpp"
#include "shell/register.hpp"
#include "shell/tray_texts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvoren {

namespace {

// What the tray shell holds for the rest of the run. The status mutex makes
// "read the count, set the title" one step for concurrent callers.
struct shellState {
    std::mutex statusMu;
    platform::trayItemRef mStatus;
    std::shared_ptr<fileStore> store; // set once the core has started

    // The control loop's alone.
    std::optional<companion> running;

    // The "Open with" registration runs beside the start. A copy that hands
    // its files over ends soon after; it waits for the registration first,
    // so it never ends with a desktop entry, icon or registry value half
    // written.
    std::mutex registrationMu;
    std::condition_variable registrationEnded;
    bool registrationPending = false;
};

// How long the end of the run waits for a registration still writing.
constexpr std::chrono::seconds registrationPatience{5};

// The shell's state is shared by whatever uses it: the control loop's
// start-up, the menu's actions and the jobs on the pool, so that a job that
// outlasts the end of the run (a registration past its patience) still has it.
using sharedShell = std::shared_ptr<shellState>;

// Sets the status line to the current number of served files. Safe to call
// from any thread; concurrent calls leave the line at the latest count.
void updateStatus(shellState& s) {
    std::lock_guard lock(s.statusMu);
    // Additions made while the core was still starting are counted by the
    // refresh that follows its start.
    if (!s.store || !s.mStatus) return;
    platform::setMenuItemTitle(s.mStatus, statusText(s.store->count()));
}

// Work on the pool that waits for no other job.
asio::any_io_executor anyPoolThread(runtime& threads) { return threads.pool().forFile(""); }

// The open-file dialog for the files NORV can open: the chosen path, or an
// error when the user cancelled or the dialog failed.
result<std::string> pickFile(const std::string& title) {
    return platform::chooseFileToOpen(title, pickerFilter(mediaTypes));
}

// The menu's actions. Each is a coroutine on the control loop, with its
// parameters copied into it; see menuAction.

asio::awaitable<void> addChosenFile(runtime& threads, companion c) {
    auto choosing = blockingCall(anyPoolThread(threads), [] { return pickFile(pickerTitle); });
    const result<std::string> picked = co_await std::move(choosing);
    if (!picked) co_return; // a cancelled dialog changes nothing and logs nothing
    auto adding = blockingCall(threads.pool().forFile(*picked), [addFile = c.addFile, path = *picked] {
        return addFile(path); // logs its own outcome
    });
    (void)co_await std::move(adding);
}

asio::awaitable<void> openOnPool(runtime& threads, std::string target) {
    auto opening = blockingCall(anyPoolThread(threads), [target] {
        openWithOS(target);
        return true;
    });
    (void)co_await std::move(opening);
}

asio::awaitable<void> quitFromMenu(companion c) {
    logLine("quit requested from tray menu");
    c.quit();
    co_return;
}

// A menu item whose clicks go to `clicks`; the tray's thread only posts them.
platform::trayItemRef addItem(const std::string& title, const std::string& tooltip,
                              const std::shared_ptr<menuItemClicks>& clicks) {
    return platform::addMenuItem(title, tooltip, [clicks] { clicks->click(); });
}

void startRegistration(runtime& threads, const sharedShell& shared) {
    {
        std::lock_guard lock(shared->registrationMu);
        shared->registrationPending = true;
    }
    startBlocking(anyPoolThread(threads), [shared] {
        registerFileAssociation();
        shellState& s = *shared;
        std::lock_guard lock(s.registrationMu);
        s.registrationPending = false;
        s.registrationEnded.notify_all();
        return true;
    });
}

// The start-up on the control loop, once the tray is ready: the tray and its
// menu, the file-type registration and (without paths) the welcome box
// started on the pool, the core start-up run there, then the menu's actions
// started. Clicks on the menu before that are kept by the items' rule.
asio::awaitable<void> setUpShell(runtime& threads, sharedShell shared, std::vector<std::string> initialPaths,
                                 std::string logPath, startCore start) {
    shellState& s = *shared;

    platform::setTrayIcon();
    platform::setTrayTooltip(trayTooltip(settings::siteDomain));
    startRegistration(threads, shared);
    if (initialPaths.empty()) {
        startBlocking(anyPoolThread(threads), [] {
            platform::showMessageBox(productTitle, welcomeText, platform::boxIcon::information);
            return true;
        });
    }

    const asio::any_io_executor loop = threads.control();
    const auto add = menuItemClicks::make(loop), browser = menuItemClicks::make(loop),
               log = menuItemClicks::make(loop), quit = menuItemClicks::make(loop);
    platform::trayItemRef mStatus = platform::addMenuItem(statusText(0), "", nullptr);
    platform::disableMenuItem(mStatus);
    platform::addMenuSeparator();
    platform::trayItemRef mAdd = addItem("Add a file...", "Choose a file to serve to NORV", add);
    addItem("Open NORV in your browser", "", browser);
    platform::trayItemRef mLog = addItem("View log", "See exactly what this has done", log);
    if (logPath.empty()) {
        platform::disableMenuItem(mLog);
        log->grey();
    }
    platform::addMenuSeparator();
    addItem("Quit", "Stop the companion completely", quit);
    {
        std::lock_guard lock(s.statusMu);
        s.mStatus = mStatus;
    }

    const shellLinks links{[shared] { updateStatus(*shared); }, platform::endTrayLoop};
    auto starting = blockingCall(anyPoolThread(threads), [start, links] { return start(links); });
    const std::optional<companion> started = co_await std::move(starting);
    if (!started) co_return;
    {
        std::lock_guard lock(s.statusMu);
        s.store = started->store;
    }
    s.running = *started;
    updateStatus(s);

    const companion c = *started;
    runtime* const on = &threads;
    browser->start([on] { return openOnPool(*on, toolSiteOrigin() + toolIndexPath); });
    log->start([on, logPath] { return openOnPool(*on, logPath); });
    quit->start([c] { return quitFromMenu(c); }, menuRuns::once);

    // Without a file dialog (a Linux desktop without its portal) the item
    // stays greyed for the run. The answer comes over the bus; a click
    // meanwhile is kept for it.
    auto asking = blockingCall(anyPoolThread(threads), [] { return platform::fileDialogAvailable(); });
    if (co_await std::move(asking)) {
        add->start([on, c] { return addChosenFile(*on, c); });
    } else {
        platform::disableMenuItem(mAdd);
        add->grey();
    }
}

// The system's request to stop: the companion's quit once it runs, the end of
// the tray loop before.
void requestQuit(runtime& threads, const sharedShell& shared) {
    asio::post(threads.control(), [shared] {
        shellState& s = *shared;
        if (s.running) s.running->quit();
        else platform::endTrayLoop();
    });
}

} // namespace

void openWithOS(const std::string& target) {
    if (const fault f = platform::openWithDefaultHandler(target)) logf("could not open %q: %v", target, *f);
}

void runShell(runtime& threads, const std::vector<std::string>& initialPaths, const std::string& logPath,
              startCore start) {
    runtime* const on = &threads;
    const auto shared = std::make_shared<shellState>();
    platform::runTrayLoop(
        threads.control(),
        [on, shared, initialPaths, logPath, start = std::move(start)] {
            asio::co_spawn(on->control(), setUpShell(*on, shared, initialPaths, logPath, start), asio::detached);
        },
        [on, shared] { requestQuit(*on, shared); });
    shellState& s = *shared;
    const startupWait waiting(threads.control(), "the \"Open with\" registration to finish before the end");
    std::unique_lock lock(s.registrationMu);
    if (!s.registrationEnded.wait_for(lock, registrationPatience, [&s] { return !s.registrationPending; }))
        logf("ending after %v with the \"Open with\" registration still unfinished", registrationPatience);
}

} // namespace halvoren
