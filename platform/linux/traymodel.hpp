// What the Linux tray shows, shared by the threads that change it and the bus
// loop that publishes it: the menu's items, the tooltip, the icon, and the
// changes the loop has yet to announce to the host. One mutex guards it all.
#pragma once

#include "platform/tray.hpp"

#include <cstdint>
#include <functional>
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
    std::function<void()> onClick; // may be empty
};

struct trayModel {
    std::mutex mu;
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

// What a click on `item` from the host calls, under the model's lock: the
// item's callback, or nothing for a separator or a greyed item (a host may
// still show a menu it read before the change). The caller calls it once it
// has let go of the lock.
std::function<void()> clickCallback(const trayItem& item);

} // namespace halvoren::platform
