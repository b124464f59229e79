// Without a tray: the loop waits until it is ended, SIGINT and SIGTERM ask
// the program to stop, and the icon and menu calls keep only their state.
#include "platform/tray.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace halvoren::platform {

struct trayItem {
    std::string title;
    std::string tooltip;
    bool disabled = false;
};

namespace {

struct loopState {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

loopState& state() {
    static loopState* s = new loopState; // tasks may still use it at exit
    return *s;
}

} // namespace

void runTrayLoop(std::function<void()> onReady, std::function<void()> onInterrupt) {
    // Signals are taken by a thread of their own, so no handler runs inside
    // whatever the other threads are doing.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals, onInterrupt = std::move(onInterrupt)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stopSignals, &sig) == 0 && onInterrupt) onInterrupt();
        }
    }).detach();

    std::thread(std::move(onReady)).detach();

    loopState& s = state();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.ended; });
}

void endTrayLoop() {
    loopState& s = state();
    std::lock_guard lock(s.mu);
    s.ended = true;
    s.cv.notify_all();
}

void setTrayIcon(std::string_view) {}
void setTrayTooltip(const std::string&) {}

trayItemRef addMenuItem(const std::string& title, const std::string& tooltip) {
    return std::make_shared<trayItem>(trayItem{title, tooltip, false});
}

void addMenuSeparator() {}

void disableMenuItem(const trayItemRef& item) {
    loopState& s = state();
    std::lock_guard lock(s.mu);
    if (item) item->disabled = true;
}

void setMenuItemTitle(const trayItemRef& item, const std::string& title) {
    loopState& s = state();
    std::lock_guard lock(s.mu);
    if (item) item->title = title;
}

bool waitForClick(const trayItemRef&) {
    // Nothing can be clicked: wait until the loop ends.
    loopState& s = state();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.ended; });
    return false;
}

} // namespace halvoren::platform
