// FIXME: the Win32 notification-area icon replaces this headless loop. Until
// then the loop waits until it is ended, and the icon and menu calls keep
// only their state.
#include "platform/tray.hpp"

#include <condition_variable>
#include <mutex>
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
    (void)onInterrupt;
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
