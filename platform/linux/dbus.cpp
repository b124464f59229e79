// Loading sd-bus, opening the session bus, and turning sd-bus failures into
// error values.
#include "platform/linux/dbus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace halvoren::platform {

error busError(const char* call, int r, const sd_bus_error* e) {
    std::string text = call;
    text += ": ";
    if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) text += e->message;
    else text += std::strerror(r < 0 ? -r : r);
    return error{text};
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
