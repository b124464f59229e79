// The tray shell's start-up steps, status line and menu tasks.
#include "shell/tray_shell.hpp"

#include "base/log.hpp"
#include "base/startupwait.hpp"
#include "build_settings.hpp"
#include "platform/filedialog.hpp"
#include "platform/messagebox.hpp"
#include "platform/opener.hpp"
#include "platform/tray.hpp"
#include "shell/register.hpp"
#include "shell/tray_texts.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace halvoren {

namespace {

// What the tray shell holds for the rest of the run. The status mutex makes
// "read the count, set the title" one step for concurrent callers.
struct shellState {
    std::mutex statusMu;
    platform::trayItemRef mStatus;
    std::shared_ptr<fileStore> store; // set once the core has started

    std::mutex companionMu;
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

shellState& shell() {
    static shellState* s = new shellState; // menu tasks may outlive main
    return *s;
}

// Starts `work` in a task of its own that nobody waits for.
template <class F>
void startTask(F&& work) {
    std::thread(std::forward<F>(work)).detach();
}

// Runs `onClick` for every click on `item` until the tray ends.
template <class F>
void startMenuTask(platform::trayItemRef item, F onClick) {
    startTask([item = std::move(item), onClick = std::move(onClick)] {
        while (platform::waitForClick(item)) onClick();
    });
}

void requestQuit() {
    std::optional<std::function<void()>> quit;
    {
        shellState& s = shell();
        std::lock_guard lock(s.companionMu);
        if (s.running) quit = s.running->quit;
    }
    if (quit) (*quit)();
    else platform::endTrayLoop();
}

} // namespace

result<std::string> pickFile(const std::string& title) {
    return platform::chooseFileToOpen(title, pickerFilter(mediaTypes));
}

void updateStatus() {
    shellState& s = shell();
    std::lock_guard lock(s.statusMu);
    // Additions made while the core was still starting are counted by the
    // refresh that follows its start.
    if (!s.store || !s.mStatus) return;
    platform::setMenuItemTitle(s.mStatus, statusText(s.store->count()));
}

void openWithOS(const std::string& target) {
    if (const fault f = platform::openWithDefaultHandler(target)) logf("could not open %q: %v", target, *f);
}

void onTrayReady(const std::vector<std::string>& initialPaths, const std::string& logPath, const startCore& start) {
    shellState& s = shell();

    platform::setTrayIcon();
    platform::setTrayTooltip(trayTooltip(settings::siteDomain));
    {
        std::lock_guard lock(s.registrationMu);
        s.registrationPending = true;
    }
    startTask([] {
        registerFileAssociation();
        shellState& s = shell();
        std::lock_guard lock(s.registrationMu);
        s.registrationPending = false;
        s.registrationEnded.notify_all();
    });
    if (initialPaths.empty()) {
        startTask([] { platform::showMessageBox(productTitle, welcomeText, platform::boxIcon::information); });
    }

    platform::trayItemRef mStatus = platform::addMenuItem(statusText(0), "");
    platform::disableMenuItem(mStatus);
    platform::addMenuSeparator();
    platform::trayItemRef mAdd = platform::addMenuItem("Add a file...", "Choose a file to serve to NORV");
    platform::trayItemRef mBrowser = platform::addMenuItem("Open NORV in your browser", "");
    platform::trayItemRef mLog = platform::addMenuItem("View log", "See exactly what this has done");
    if (logPath.empty()) platform::disableMenuItem(mLog);
    platform::addMenuSeparator();
    platform::trayItemRef mQuit = platform::addMenuItem("Quit", "Stop the companion completely");
    {
        std::lock_guard lock(s.statusMu);
        s.mStatus = mStatus;
    }

    std::optional<companion> started = start({updateStatus, platform::endTrayLoop});
    if (!started) return;
    {
        std::lock_guard lock(s.statusMu);
        s.store = started->store;
    }
    {
        std::lock_guard lock(s.companionMu);
        s.running = *started;
    }
    updateStatus();

    const companion c = *started;
    startTask([mAdd, c] {
        // Without a file dialog (a Linux desktop without its portal) the
        // item stays greyed for the run.
        if (!platform::fileDialogAvailable()) {
            platform::disableMenuItem(mAdd);
            return;
        }
        while (platform::waitForClick(mAdd)) {
            result<std::string> picked = pickFile(pickerTitle);
            if (picked) (void)c.addFile(*picked); // addFile logs its own outcome
        }
    });
    startMenuTask(mBrowser, [] { openWithOS(toolSiteOrigin() + toolIndexPath); });
    startMenuTask(mLog, [logPath] { openWithOS(logPath); });
    startTask([mQuit, c] {
        if (!platform::waitForClick(mQuit)) return;
        logLine("quit requested from tray menu");
        c.quit();
    });
}

void runShell(runtime& threads, const std::vector<std::string>& initialPaths, const std::string& logPath,
              startCore start) {
    platform::runTrayLoop(
        [initialPaths, logPath, start = std::move(start)] { onTrayReady(initialPaths, logPath, start); }, requestQuit);
    shellState& s = shell();
    const startupWait waiting(threads.control(), "the \"Open with\" registration to finish before the end");
    std::unique_lock lock(s.registrationMu);
    if (!s.registrationEnded.wait_for(lock, registrationPatience, [&s] { return !s.registrationPending; }))
        logf("ending after %v with the \"Open with\" registration still unfinished", registrationPatience);
}

} // namespace halvoren
