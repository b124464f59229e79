// Small owners and error conversion around sd-bus, the D-Bus library the
// Linux desktop parts use.
#pragma once

#include "base/error.hpp"

#include "platform/linux/sdbus.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace halvoren::platform {

struct busCloser {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct messageCloser {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct slotCloser {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using busRef = std::unique_ptr<sd_bus, busCloser>;
using messageRef = std::unique_ptr<sd_bus_message, messageCloser>;
using slotRef = std::unique_ptr<sd_bus_slot, slotCloser>;

// An sd_bus_error that is freed on every way out.
struct busErrorHolder {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    busErrorHolder() = default;
    busErrorHolder(const busErrorHolder&) = delete;
    busErrorHolder& operator=(const busErrorHolder&) = delete;
    ~busErrorHolder() { sd_bus_error_free(&e); }
};

// "CALL: TEXT", with the D-Bus error's message when there is one, else the
// system's text for the negative errno `r`.
error busError(const char* call, int r, const sd_bus_error* e = nullptr);

// A new connection to the user's session bus. `callTimeoutMicros` bounds
// every method call made on it. Fails without loading libsystemd when no
// session bus is announced ($DBUS_SESSION_BUS_ADDRESS, or a "bus" socket in
// $XDG_RUNTIME_DIR).
result<busRef> openSessionBus(std::uint64_t callTimeoutMicros);

} // namespace halvoren::platform
