// The Linux tray's shared model: finding items and the callbacks of their
// clicks.
#include "platform/linux/traymodel.hpp"

namespace halvoren::platform {

trayItemRef findItem(const trayModel& model, int id) {
    if (id < 1 || static_cast<std::size_t>(id) > model.items.size()) return nullptr;
    return model.items[static_cast<std::size_t>(id) - 1];
}

std::function<void()> clickCallback(const trayItem& item) {
    if (item.separator || item.disabled) return nullptr;
    return item.onClick;
}

} // namespace halvoren::platform
