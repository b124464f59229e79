// What the Linux tray shows, shared by the threads that change it and the bus
// loop that publishes it: the menu's items, the tooltip, the icon, and the
// changes the loop has yet to announce to the host. One mutex guards it all.
#pragma once

#include "platform/tray.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace halvoren::platform {

struct trayItem {
    int id = 0; // the dbusmenu id; 0 is the root, which is no item
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool disabled = false;
    // The click hand-over with the item's task (waitForClick).
    bool taken = false;   // a task has waited on the item before
    bool waiting = false; // a task waits now
    bool clicked = false; // a click that the task has yet to take
};

struct trayModel {
    std::mutex mu;
    std::condition_variable cv; // a click was offered, or the tray ended
    bool ended = false;

    std::vector<trayItemRef> items; // in menu order; ids 1, 2, ...
    std::uint32_t revision = 1;     // the layout's, raised by every new item
    std::string tooltip;
    // The icon: by name from the user's icon themes (`iconThemePath` holds
    // them), and the pixmaps built into the program.
    bool iconShown = false;
    std::string iconThemePath;

    // Changes the loop has yet to announce.
    bool layoutChanged = false;
    bool iconChanged = false;
    bool tooltipChanged = false;
    std::set<int> changedItems;
};

// The item with `id`, or null. The caller holds the model's lock.
trayItemRef findItem(const trayModel& model, int id);

// A click on `item` from the host, under the model's lock. It goes to the
// task that waits on the item, or, when no task has waited on it yet, to the
// first wait: the tasks start beside the menu, which hosts may show and
// click first. A click while the task is still busy with the one before
// (a file dialog open) is dropped, and so is one on a greyed item.
void offerClick(trayModel& model, trayItem& item);

// Blocks until the next click on `item` (see offerClick); false once the
// tray has ended.
bool takeClick(trayModel& model, const trayItemRef& item);

} // namespace halvoren::platform
