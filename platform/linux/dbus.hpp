// Small owners and error conversion around sd-bus, the D-Bus library the
// Linux desktop parts use.
#pragma once

#include "base/error.hpp"

#include "platform/linux/sdbus.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Writes a message one sd-bus call at a time. The first call that fails is
// kept in `failed`, named with the signature it was writing ("CALL(SIG):
// TEXT"), and the calls after it do nothing, since the message is no longer
// whole; the caller looks at `failed` once, when the message is written.
class messageWriter {
public:
    explicit messageWriter(sd_bus_message* m) : m_(m) {}

    messageWriter& open(char type, const char* contents);
    messageWriter& close();
    messageWriter& bytes(std::string_view data); // ay
    messageWriter& ints(std::span<const std::int32_t> data); // ai
    // Basic values (and containers of them), after sd_bus_message_append.
    template <class... Args>
    messageWriter& append(const char* types, Args... args) {
        if (!failed) check(sd_bus_message_append(m_, types, args...), "sd_bus_message_append", types);
        return *this;
    }

    sd_bus_message* message() const { return m_; }
    fault failed;

private:
    void check(int r, const char* call, std::string_view what);
    sd_bus_message* m_;
    std::vector<std::string> open_; // the containers open, innermost last
};

// For a method or property callback that could not answer `what` (a method
// or property name): logs the failure and hands it to sd-bus as the answer
// (org.freedesktop.DBus.Error.Failed with the failure's text). Returns what
// the callback returns then.
int failCall(sd_bus_error* err, const char* what, const error& e);

// A new connection to the user's session bus. `callTimeoutMicros` bounds
// every method call made on it. Fails without loading libsystemd when no
// session bus is announced ($DBUS_SESSION_BUS_ADDRESS, or a "bus" socket in
// $XDG_RUNTIME_DIR).
result<busRef> openSessionBus(std::uint64_t callTimeoutMicros);

} // namespace halvoren::platform
