// The tray on the Linux desktop: a StatusNotifierItem on the session bus
// (trayitem.cpp) with its menu published through com.canonical.dbusmenu
// (traymenu.cpp). The main thread owns the bus connection and runs its loop
// (trayloop.cpp), which also calls the items' click callbacks and hands on
// the stop signals; other threads change the model under its lock and wake
// the loop, which announces the change. Without a session bus the loop only
// waits until it is ended, and the icon and menu calls keep only their
// state. Without a tray host (StatusNotifierWatcher) the item waits on the
// bus and registers when one appears.
#include "platform/tray.hpp"

#include "base/log.hpp"
#include "platform/linux/dbus.hpp"
#include "platform/linux/desktopentry.hpp"
#include "platform/linux/trayitem.hpp"
#include "platform/linux/trayloop.hpp"
#include "platform/linux/traymenu.hpp"
#include "platform/linux/traymodel.hpp"
#include "platform/posix/xdg.hpp"

#include <algorithm>
#include <utility>

namespace halvoren::platform {

namespace {

constexpr std::size_t tooltipLimit = 127; // UTF-16 units, as on Windows

// The one tray of the program, behind the free functions of platform/tray.hpp.
struct linuxTray {
    trayModel model;
    loopWakeup wakeup;
};

linuxTray& theTray() {
    static linuxTray* tray = new linuxTray; // other threads may still change it at exit
    return *tray;
}

// Changes the model under its lock, then wakes the loop to announce them.
template <class F>
void change(F&& edit) {
    linuxTray& tray = theTray();
    {
        std::lock_guard lock(tray.model.mu);
        edit(tray.model);
    }
    tray.wakeup.wake();
}

// The text cut to `limit` UTF-16 units without splitting a character.
std::string cutToUtf16Units(const std::string& text, std::size_t limit) {
    std::size_t units = 0, i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        const std::size_t need = len == 4 ? 2 : 1;
        if (units + need > limit) break;
        units += need;
        i += len;
    }
    return text.substr(0, std::min(i, text.size()));
}

bool ended(trayModel& model) {
    std::lock_guard lock(model.mu);
    return model.ended;
}

void reportAnnounceFailure(const fault& f) {
    if (f) logf("could not tell the tray host of a change: %v", *f);
}

// Sends the signals for what changed since the last round.
void announceChanges(sd_bus* bus, trayModel& model) {
    bool layout, icon, tooltip;
    std::vector<int> items;
    std::uint32_t revision;
    {
        std::lock_guard lock(model.mu);
        layout = std::exchange(model.layoutChanged, false);
        icon = std::exchange(model.iconChanged, false);
        tooltip = std::exchange(model.tooltipChanged, false);
        items.assign(model.changedItems.begin(), model.changedItems.end());
        model.changedItems.clear();
        revision = model.revision;
    }
    if (icon) reportAnnounceFailure(announceIcon(bus));
    if (tooltip) reportAnnounceFailure(announceTooltip(bus));
    // A new layout is read whole, changed items with it.
    if (layout) reportAnnounceFailure(announceLayout(bus, revision));
    else if (!items.empty()) reportAnnounceFailure(announceItems(bus, model, items));
}

// Puts the item and its menu on the bus and runs the loop until the tray
// ends. False when the tray cannot be on the bus (after a log line).
bool runOnBus(linuxTray& tray, sd_bus* bus, const std::function<void()>& onInterrupt) {
    result<slotRef> item = addItemObject(bus, tray.model);
    if (!item) {
        logf("could not add the tray icon: %v", item.err());
        return false;
    }
    result<slotRef> menu = addMenuObject(bus, tray.model);
    if (!menu) {
        logf("could not create the tray menu: %v", menu.err());
        return false;
    }
    watcherLink watcher{bus, takeItemName(bus)};
    result<slotRef> following = followWatcher(watcher);
    if (!following) logf("could not watch for a tray host: %v", following.err());
    registerWithWatcher(watcher);
    // Leaving, the slots go before the caller closes the bus, which takes
    // the item's name away, and with it the icon.
    return runBusLoop({bus, &tray.wakeup, onInterrupt, [&] { return ended(tray.model); },
                       [&] { announceChanges(bus, tray.model); }});
}

trayItemRef addEntry(bool separator, const std::string& title, const std::string& tooltip,
                     std::function<void()> onClick) {
    auto item = std::make_shared<trayItem>();
    item->separator = separator;
    item->title = title;
    item->tooltip = tooltip;
    item->onClick = std::move(onClick);
    change([&](trayModel& m) {
        item->id = static_cast<int>(m.items.size()) + 1;
        m.items.push_back(item);
        ++m.revision;
        m.layoutChanged = true;
    });
    return item;
}

template <class F>
void changeItem(const trayItemRef& item, F&& edit) {
    if (!item) return;
    change([&](trayModel& m) {
        edit(*item);
        m.changedItems.insert(item->id);
    });
}

} // namespace

void runTrayLoop(const boost::asio::any_io_executor&, std::function<void()> onReady,
                 std::function<void()> onInterrupt) {
    linuxTray& tray = theTray();
    // Both kinds of loop sleep on the wake-up. Without it the tray cannot be
    // on the bus, and the loop looks for its end from time to time instead.
    const fault noWakeup = tray.wakeup.open();
    if (noWakeup) logf("could not add the tray icon: %v", *noWakeup);
    if (const fault f = catchStopSignals(tray.wakeup)) logf("could not take the stop signals: %v", *f);

    // The companion starts at once; the item goes on the bus after this
    // returns, and what the ready callback sets up meanwhile is announced by
    // the loop.
    if (onReady) onReady();

    // Without a session bus (no desktop) the companion runs without a tray.
    if (!noWakeup) {
        result<busRef> bus = openSessionBus(5'000'000);
        if (bus && runOnBus(tray, bus->get(), onInterrupt)) return;
    }
    runHeadlessLoop(tray.wakeup, onInterrupt, [&] { return ended(tray.model); });
}

void endTrayLoop() {
    change([](trayModel& m) { m.ended = true; });
}

void setTrayIcon() {
    // Without a data folder the host has the pixmaps alone.
    result<std::string> data = userDataFolder();
    change([&](trayModel& m) {
        m.iconShown = true;
        m.iconThemePath = data ? iconThemesFolder(*data) : "";
        m.iconChanged = true;
    });
}

void setTrayTooltip(const std::string& text) {
    change([&](trayModel& m) {
        m.tooltip = cutToUtf16Units(text, tooltipLimit);
        m.tooltipChanged = true;
    });
}

trayItemRef addMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> onClick) {
    return addEntry(false, title, tooltip, std::move(onClick));
}

void addMenuSeparator() { addEntry(true, "", "", nullptr); }

void disableMenuItem(const trayItemRef& item) {
    changeItem(item, [](trayItem& i) { i.disabled = true; });
}

void setMenuItemTitle(const trayItemRef& item, const std::string& title) {
    changeItem(item, [&](trayItem& i) { i.title = title; });
}

} // namespace halvoren::platform
