// Opening the session bus and turning sd-bus failures into error values.
#include "platform/linux/dbus.hpp"

#include <cstring>

namespace halvoren::platform {

error busError(const char* call, int r, const sd_bus_error* e) {
    std::string text = call;
    text += ": ";
    if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) text += e->message;
    else text += std::strerror(r < 0 ? -r : r);
    return error{text};
}

result<busRef> openSessionBus(std::uint64_t callTimeoutMicros) {
    sd_bus* raw = nullptr;
    // sd_bus_open_user finds the bus through $DBUS_SESSION_BUS_ADDRESS, else
    // $XDG_RUNTIME_DIR/bus.
    const int r = sd_bus_open_user(&raw);
    if (r < 0) return busError("sd_bus_open_user", r);
    busRef bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicros);
    return bus;
}

} // namespace halvoren::platform
