// Loading sd-bus, opening the session bus, and turning sd-bus failures into
// error values.
#include "platform/linux/dbus.hpp"

#include "base/format.hpp"
#include "base/log.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace halvoren::platform {

error busError(const char* call, int r, const sd_bus_error* e) {
    std::string text = call;
    text += ": ";
    // The text comes from another program on the bus: %q keeps it on one line.
    if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) text += quote(e->message);
    else text += std::strerror(r < 0 ? -r : r);
    return error{text};
}

void messageWriter::check(int r, const char* call, std::string_view what) {
    if (r >= 0) return;
    std::string named = call;
    named += '(';
    named += what;
    named += ')';
    failed = busError(named.c_str(), r);
}

// A container is named as its signature reads: a{sv}, (ia{sv}av), v.
messageWriter& messageWriter::open(char type, const char* contents) {
    std::string name;
    if (type == 'v') {
        name = "v";
    } else {
        const char* brackets = type == 'r' ? "()" : type == 'e' ? "{}" : "";
        if (type == 'a') name += 'a';
        if (*brackets != '\0') name += brackets[0];
        name += contents;
        if (*brackets != '\0') name += brackets[1];
    }
    if (!failed) check(sd_bus_message_open_container(m_, type, contents), "sd_bus_message_open_container", name);
    open_.push_back(std::move(name));
    return *this;
}

messageWriter& messageWriter::close() {
    const std::string name = open_.empty() ? "" : open_.back();
    if (!open_.empty()) open_.pop_back();
    if (!failed) check(sd_bus_message_close_container(m_), "sd_bus_message_close_container", name);
    return *this;
}

messageWriter& messageWriter::bytes(std::string_view data) {
    if (!failed) check(sd_bus_message_append_array(m_, 'y', data.data(), data.size()), "sd_bus_message_append_array",
                       "ay");
    return *this;
}

messageWriter& messageWriter::ints(std::span<const std::int32_t> data) {
    if (!failed) check(sd_bus_message_append_array(m_, 'i', data.data(), data.size_bytes()),
                       "sd_bus_message_append_array", "ai");
    return *this;
}

int failCall(sd_bus_error* err, const char* what, const error& e) {
    logf("could not answer %s over D-Bus: %v", what, e);
    return sd_bus_error_setf(err, SD_BUS_ERROR_FAILED, "%s", e.message.c_str());
}

const sdBusApi* loadSdBus() {
    static const sdBusApi* api = [] () -> const sdBusApi* {
        void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        auto* loaded = new sdBusApi;
        if (!findSdBusFunctions(*loaded, lib)) {
            delete loaded;
            dlclose(lib);
            return nullptr;
        }
        return loaded; // kept, with the library, for the life of the process
    }();
    return api;
}

namespace {

bool sessionBusAnnounced() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

result<busRef> openSessionBus(std::uint64_t callTimeoutMicros) {
    if (!sessionBusAnnounced()) return error{"no session bus: $DBUS_SESSION_BUS_ADDRESS is not set"};
    if (loadSdBus() == nullptr) return error{std::string("cannot load libsystemd.so.0: sd-bus is not available")};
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
