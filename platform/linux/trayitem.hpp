// The tray icon on the session bus: a StatusNotifierItem object over the
// tray's model, and the item's registration with the tray host's
// StatusNotifierWatcher.
#pragma once

#include "base/error.hpp"
#include "platform/linux/dbus.hpp"
#include "platform/linux/traymodel.hpp"

#include <string>

namespace halvoren::platform {

// Puts the item object on `bus` at /StatusNotifierItem. Its callbacks read
// `model`, which outlives the returned slot.
result<slotRef> addItemObject(sd_bus* bus, trayModel& model);

// Tell hosts to read the icon (NewIcon) or the tooltip (NewToolTip) again.
fault announceIcon(sd_bus* bus);
fault announceTooltip(sd_bus* bus);

// What the item needs to register with a watcher, now or when one appears.
struct watcherLink {
    sd_bus* bus = nullptr;
    std::string serviceName; // the name the watcher is given
    bool failureLogged = false;
};

// The name hosts expect of an item, taken on the bus; when it is taken
// already, the connection's unique name serves just as well.
std::string takeItemName(sd_bus* bus);

// Registers the item with the watcher. Its absence is no failure: the item
// registers when one appears. Failures are logged (once).
void registerWithWatcher(watcherLink& link);

// Registers the item again whenever a watcher appears (a panel that starts,
// or one that restarts), as the Windows tray re-adds its icon for a new
// taskbar. `link` outlives the returned slot.
result<slotRef> followWatcher(watcherLink& link);

} // namespace halvoren::platform
