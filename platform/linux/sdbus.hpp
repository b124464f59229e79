// sd-bus, the D-Bus library of libsystemd, loaded when the program first
// finds a session bus to talk to. A companion without a desktop (a server, a
// test, `make run` over ssh) never maps libsystemd and its libraries, which
// would make up a third of its idle memory. Include this header instead of
// <systemd/sd-bus.h>: the sd_bus_* names below then call through the loaded
// library.
#pragma once

#include <dlfcn.h>
#include <systemd/sd-bus.h>

namespace halvoren::platform {

#define HALVOREN_SD_BUS_FUNCTIONS(X) \
    X(sd_bus_add_match) \
    X(sd_bus_add_object_vtable) \
    X(sd_bus_call) \
    X(sd_bus_call_method) \
    X(sd_bus_call_method_async) \
    X(sd_bus_emit_signal) \
    X(sd_bus_error_free) \
    X(sd_bus_error_has_name) \
    X(sd_bus_error_is_set) \
    X(sd_bus_error_setf) \
    X(sd_bus_flush) \
    X(sd_bus_flush_close_unref) \
    X(sd_bus_get_events) \
    X(sd_bus_get_fd) \
    X(sd_bus_get_property_trivial) \
    X(sd_bus_get_timeout) \
    X(sd_bus_get_unique_name) \
    X(sd_bus_match_signal) \
    X(sd_bus_message_append) \
    X(sd_bus_message_append_array) \
    X(sd_bus_message_close_container) \
    X(sd_bus_message_enter_container) \
    X(sd_bus_message_exit_container) \
    X(sd_bus_message_get_error) \
    X(sd_bus_message_get_member) \
    X(sd_bus_message_new_method_call) \
    X(sd_bus_message_new_method_return) \
    X(sd_bus_message_new_signal) \
    X(sd_bus_message_open_container) \
    X(sd_bus_message_read) \
    X(sd_bus_message_read_array) \
    X(sd_bus_message_read_strv) \
    X(sd_bus_message_skip) \
    X(sd_bus_message_unref) \
    X(sd_bus_open_user) \
    X(sd_bus_process) \
    X(sd_bus_reply_method_return) \
    X(sd_bus_request_name) \
    X(sd_bus_send) \
    X(sd_bus_set_method_call_timeout) \
    X(sd_bus_slot_unref) \
    X(sd_bus_wait)

struct sdBusApi {
#define HALVOREN_SD_BUS_MEMBER(name) decltype(&::name) name = nullptr;
    HALVOREN_SD_BUS_FUNCTIONS(HALVOREN_SD_BUS_MEMBER)
#undef HALVOREN_SD_BUS_MEMBER
};

// Looks every function up in the opened library; false when one is missing.
// (Defined here, before the names below become calls through the table.)
inline bool findSdBusFunctions(sdBusApi& api, void* lib) {
    bool complete = true;
#define HALVOREN_SD_BUS_FIND(name)                                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));                                          \
    complete = complete && api.name != nullptr;
    HALVOREN_SD_BUS_FUNCTIONS(HALVOREN_SD_BUS_FIND)
#undef HALVOREN_SD_BUS_FIND
    return complete;
}

// Loads libsystemd once; nullptr when it or one of the functions is missing.
const sdBusApi* loadSdBus();

// The loaded functions. Only called once loadSdBus has succeeded: every use
// follows a bus that openSessionBus opened.
inline const sdBusApi& sdBus() { return *loadSdBus(); }

// The vtable format the object tables below are written in, which they
// reference; libsystemd defines the same value under this name.
inline constexpr unsigned sdBusVtableFormat = 242;

} // namespace halvoren::platform

#define sd_bus_add_match ::halvoren::platform::sdBus().sd_bus_add_match
#define sd_bus_add_object_vtable ::halvoren::platform::sdBus().sd_bus_add_object_vtable
#define sd_bus_call ::halvoren::platform::sdBus().sd_bus_call
#define sd_bus_call_method ::halvoren::platform::sdBus().sd_bus_call_method
#define sd_bus_call_method_async ::halvoren::platform::sdBus().sd_bus_call_method_async
#define sd_bus_emit_signal ::halvoren::platform::sdBus().sd_bus_emit_signal
#define sd_bus_error_free ::halvoren::platform::sdBus().sd_bus_error_free
#define sd_bus_error_has_name ::halvoren::platform::sdBus().sd_bus_error_has_name
#define sd_bus_error_is_set ::halvoren::platform::sdBus().sd_bus_error_is_set
#define sd_bus_error_setf ::halvoren::platform::sdBus().sd_bus_error_setf
#define sd_bus_flush ::halvoren::platform::sdBus().sd_bus_flush
#define sd_bus_flush_close_unref ::halvoren::platform::sdBus().sd_bus_flush_close_unref
#define sd_bus_get_events ::halvoren::platform::sdBus().sd_bus_get_events
#define sd_bus_get_fd ::halvoren::platform::sdBus().sd_bus_get_fd
#define sd_bus_get_property_trivial ::halvoren::platform::sdBus().sd_bus_get_property_trivial
#define sd_bus_get_timeout ::halvoren::platform::sdBus().sd_bus_get_timeout
#define sd_bus_get_unique_name ::halvoren::platform::sdBus().sd_bus_get_unique_name
#define sd_bus_match_signal ::halvoren::platform::sdBus().sd_bus_match_signal
#define sd_bus_message_append ::halvoren::platform::sdBus().sd_bus_message_append
#define sd_bus_message_append_array ::halvoren::platform::sdBus().sd_bus_message_append_array
#define sd_bus_message_close_container ::halvoren::platform::sdBus().sd_bus_message_close_container
#define sd_bus_message_enter_container ::halvoren::platform::sdBus().sd_bus_message_enter_container
#define sd_bus_message_exit_container ::halvoren::platform::sdBus().sd_bus_message_exit_container
#define sd_bus_message_get_error ::halvoren::platform::sdBus().sd_bus_message_get_error
#define sd_bus_message_get_member ::halvoren::platform::sdBus().sd_bus_message_get_member
#define sd_bus_message_new_method_call ::halvoren::platform::sdBus().sd_bus_message_new_method_call
#define sd_bus_message_new_method_return ::halvoren::platform::sdBus().sd_bus_message_new_method_return
#define sd_bus_message_new_signal ::halvoren::platform::sdBus().sd_bus_message_new_signal
#define sd_bus_message_open_container ::halvoren::platform::sdBus().sd_bus_message_open_container
#define sd_bus_message_read ::halvoren::platform::sdBus().sd_bus_message_read
#define sd_bus_message_read_array ::halvoren::platform::sdBus().sd_bus_message_read_array
#define sd_bus_message_read_strv ::halvoren::platform::sdBus().sd_bus_message_read_strv
#define sd_bus_message_skip ::halvoren::platform::sdBus().sd_bus_message_skip
#define sd_bus_message_unref ::halvoren::platform::sdBus().sd_bus_message_unref
#define sd_bus_open_user ::halvoren::platform::sdBus().sd_bus_open_user
#define sd_bus_process ::halvoren::platform::sdBus().sd_bus_process
#define sd_bus_reply_method_return ::halvoren::platform::sdBus().sd_bus_reply_method_return
#define sd_bus_request_name ::halvoren::platform::sdBus().sd_bus_request_name
#define sd_bus_send ::halvoren::platform::sdBus().sd_bus_send
#define sd_bus_set_method_call_timeout ::halvoren::platform::sdBus().sd_bus_set_method_call_timeout
#define sd_bus_slot_unref ::halvoren::platform::sdBus().sd_bus_slot_unref
#define sd_bus_wait ::halvoren::platform::sdBus().sd_bus_wait
#define sd_bus_object_vtable_format ::halvoren::platform::sdBusVtableFormat
