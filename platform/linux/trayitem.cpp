// The tray's StatusNotifierItem object. The host opens the menu for either
// button (ItemIsMenu), as the Windows tray does, so activation needs nothing
// here. The icon is named from the user's icon themes, where the "Open with"
// registration installs it, with the same images built in as pixmaps for
// hosts that do not look names up.
#include "platform/linux/trayitem.hpp"

#include "base/log.hpp"
#include "platform/linux/desktopentry.hpp"
#include "platform/linux/iconimages.hpp"
#include "platform/linux/traymenu.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>

namespace halvoren::platform {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

trayModel& modelOf(void* userdata) { return *static_cast<trayModel*>(userdata); }

int answered(sd_bus_error* err, const char* property, const messageWriter& w) {
    return w.failed ? failCall(err, property, *w.failed) : 1;
}

void writePixmaps(messageWriter& w, std::span<const iconImage> images) {
    w.open('a', "(iiay)");
    for (const iconImage& image : images)
        w.open('r', "iiay").append("ii", image.size, image.size).bytes(image.bytes).close();
    w.close();
}

// The texts that never change, by property name; the names of an overlay or
// attention icon and movie are empty.
const char* fixedText(std::string_view property) {
    if (property == "Category") return "ApplicationStatus";
    if (property == "Id") return "halvoren-companion";
    if (property == "Title") return "Halvoren Companion";
    if (property == "Status") return "Active";
    return "";
}

int getFixedText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error* err) {
    messageWriter w(reply);
    return answered(err, property, w.append("s", fixedText(property)));
}

int getWindowId(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                sd_bus_error* err) {
    messageWriter w(reply);
    return answered(err, property, w.append("i", 0));
}

int getItemIsMenu(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error* err) {
    messageWriter w(reply);
    return answered(err, property, w.append("b", 1));
}

int getMenu(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
            sd_bus_error* err) {
    messageWriter w(reply);
    return answered(err, property, w.append("o", menuPath));
}

int getIconName(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error* err) {
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    messageWriter w(reply);
    return answered(err, property, w.append("s", model.iconShown ? desktopEntryId : ""));
}

int getIconThemePath(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                     sd_bus_error* err) {
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    messageWriter w(reply);
    return answered(err, property, w.append("s", model.iconThemePath.c_str()));
}

int getIconPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                  sd_bus_error* err) {
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    messageWriter w(reply);
    writePixmaps(w, model.iconShown ? iconPixmaps() : std::span<const iconImage>());
    return answered(err, property, w);
}

int getNoPixmaps(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error* err) {
    messageWriter w(reply);
    writePixmaps(w, {});
    return answered(err, property, w);
}

// (icon name, icon pixmaps, title, text): the one tooltip text is the title.
int getToolTip(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error* err) {
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    messageWriter w(reply);
    w.open('r', "sa(iiay)ss").append("s", "");
    writePixmaps(w, {});
    w.append("ss", model.tooltip.c_str(), "").close();
    return answered(err, property, w);
}

int ignoreCall(sd_bus_message* m, void*, sd_bus_error* err) {
    const int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return failCall(err, sd_bus_message_get_member(m), busError("sd_bus_reply_method_return", r));
    return r;
}

const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", getIconName, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", getIconThemePath, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getNoPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getNoPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", getFixedText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", getItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

fault announce(sd_bus* bus, const char* signal) {
    const int r = sd_bus_emit_signal(bus, itemPath, itemInterface, signal, "");
    if (r < 0) return busError((std::string("sd_bus_emit_signal(") + signal + ")").c_str(), r);
    return std::nullopt;
}

int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& link = *static_cast<watcherLink*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e == nullptr) return 0;
    // No tray host yet: the item registers when a watcher appears.
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return 0;
    if (!link.failureLogged) {
        link.failureLogged = true;
        logf("could not add the tray icon: %v", busError("RegisterStatusNotifierItem", -EIO, e));
    }
    return 0;
}

int onWatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    const int r = sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner);
    if (r < 0) {
        logf("could not follow the tray host: %v", busError("sd_bus_message_read(NameOwnerChanged)", r));
        return 0;
    }
    if (newOwner != nullptr && *newOwner != '\0') registerWithWatcher(*static_cast<watcherLink*>(userdata));
    return 0;
}

} // namespace

result<slotRef> addItemObject(sd_bus* bus, trayModel& model) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus, &slot, itemPath, itemInterface, itemVtable, &model);
    if (r < 0) return busError("sd_bus_add_object_vtable(StatusNotifierItem)", r);
    return slotRef(slot);
}

fault announceIcon(sd_bus* bus) { return announce(bus, "NewIcon"); }

fault announceTooltip(sd_bus* bus) { return announce(bus, "NewToolTip"); }

std::string takeItemName(sd_bus* bus) {
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    if (sd_bus_request_name(bus, name.c_str(), 0) >= 0) return name;
    const char* unique = nullptr;
    const int r = sd_bus_get_unique_name(bus, &unique);
    if (r >= 0) return unique;
    logf("could not name the tray icon on the bus: %v", busError("sd_bus_get_unique_name", r));
    return name;
}

void registerWithWatcher(watcherLink& link) {
    const int r = sd_bus_call_method_async(link.bus, nullptr, watcherName, "/StatusNotifierWatcher", watcherName,
                                           "RegisterStatusNotifierItem", onRegistered, &link, "s",
                                           link.serviceName.c_str());
    if (r < 0)
        logf("could not add the tray icon: %v",
             busError("sd_bus_call_method_async(RegisterStatusNotifierItem)", r));
}

result<slotRef> followWatcher(watcherLink& link) {
    // Only the watcher's name matters; the bus filters the rest out.
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match(link.bus, &slot,
                                   "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                   "arg0='org.kde.StatusNotifierWatcher'",
                                   onWatcherOwnerChanged, &link);
    if (r < 0) return busError("sd_bus_add_match(NameOwnerChanged)", r);
    return slotRef(slot);
}

} // namespace halvoren::platform
