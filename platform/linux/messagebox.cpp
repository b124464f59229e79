// Message boxes on the Linux desktop: the text goes to the standard error and,
// where a notification service runs, into a desktop notification with the
// box's title and text. Nothing waits for the user.
#include "platform/messagebox.hpp"

#include "platform/files.hpp"
#include "platform/linux/dbus.hpp"

#include <cstring>

namespace halvoren::platform {

namespace {

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";

// Whether the service reads bodies as markup, where "<", ">" and "&" must
// be written as entities to show as themselves.
bool takesMarkup(sd_bus* bus) {
    busErrorHolder err;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, notificationsName, notificationsPath, notificationsName, "GetCapabilities", &err.e,
                           &raw, "") < 0)
        return false;
    messageRef reply(raw);
    char** caps = nullptr;
    if (sd_bus_message_read_strv(raw, &caps) < 0) return false;
    bool markup = false;
    for (char** p = caps; p != nullptr && *p != nullptr; ++p) {
        if (std::strcmp(*p, "body-markup") == 0) markup = true;
        free(*p);
    }
    free(caps);
    return markup;
}

std::string escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

void notify(const std::string& title, const std::string& text, boxIcon icon) {
    // A short limit: a notification service that hangs must not hold up
    // the companion's start.
    result<busRef> bus = openSessionBus(3'000'000);
    if (!bus) return;
    const std::string body = takesMarkup(bus->get()) ? escapeMarkup(text) : text;
    // Errors stay until dismissed, like the box they stand in for.
    const unsigned char urgency = icon == boxIcon::error ? 2 : 1;
    busErrorHolder err;
    sd_bus_call_method(bus->get(), notificationsName, notificationsPath, notificationsName, "Notify", &err.e, nullptr,
                       "susssasa{sv}i", title.c_str(), 0u, "halvoren-companion", title.c_str(), body.c_str(), 0, 2,
                       "urgency", "y", urgency, "desktop-entry", "s", "halvoren-companion", -1);
}

} // namespace

const char* const endStuckCopyAdvice = "find the halvoren-companion process in your system monitor and end it";

void showMessageBox(const std::string& title, const std::string& text, boxIcon icon) {
    writeAll(standardError(), title + ": " + text + "\n");
    notify(title, text, icon);
}

} // namespace halvoren::platform
