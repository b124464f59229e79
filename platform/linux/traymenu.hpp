// The tray's menu on the session bus: a com.canonical.dbusmenu object over
// the tray's model. Hosts read its layout and item properties, and send the
// user's clicks as events.
#pragma once

#include "base/error.hpp"
#include "platform/linux/dbus.hpp"
#include "platform/linux/traymodel.hpp"

#include <cstdint>
#include <vector>

namespace halvoren::platform {

inline constexpr const char* menuPath = "/MenuBar";

// Puts the menu object on `bus` at menuPath. Its callbacks read and change
// `model`, which outlives the returned slot.
result<slotRef> addMenuObject(sd_bus* bus, trayModel& model);

// Tells hosts that items came or went (LayoutUpdated), so they read the
// layout of `revision` again.
fault announceLayout(sd_bus* bus, std::uint32_t revision);

// Sends hosts the properties of the items `ids` as they are now
// (ItemsPropertiesUpdated). Takes the model's lock.
fault announceItems(sd_bus* bus, trayModel& model, const std::vector<int>& ids);

} // namespace halvoren::platform
