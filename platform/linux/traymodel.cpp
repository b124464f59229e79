// The Linux tray's shared model: finding items and handing clicks to the
// items' tasks.
#include "platform/linux/traymodel.hpp"

#include <utility>

namespace halvoren::platform {

trayItemRef findItem(const trayModel& model, int id) {
    if (id < 1 || static_cast<std::size_t>(id) > model.items.size()) return nullptr;
    return model.items[static_cast<std::size_t>(id) - 1];
}

void offerClick(trayModel& model, trayItem& item) {
    if (item.separator || item.disabled) return;
    if (item.taken && !item.waiting) return;
    item.clicked = true;
    model.cv.notify_all();
}

bool takeClick(trayModel& model, const trayItemRef& item) {
    std::unique_lock lock(model.mu);
    if (!item || model.ended) return false;
    item->taken = true;
    item->waiting = true;
    model.cv.wait(lock, [&] { return model.ended || item->clicked; });
    item->waiting = false;
    const bool clicked = std::exchange(item->clicked, false);
    return clicked && !model.ended;
}

} // namespace halvoren::platform
