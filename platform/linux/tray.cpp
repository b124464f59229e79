// The tray on the Linux desktop: a StatusNotifierItem on the session bus with
// its menu published through com.canonical.dbusmenu. The main thread owns the
// bus connection and runs its loop; other threads change the shared state
// under the lock and wake the loop, which announces the change. Without a
// session bus the loop only waits until it is ended, and the icon and menu
// calls keep only their state. Without a tray host (StatusNotifierWatcher)
// the item waits on the bus and registers when one appears.
#include "platform/tray.hpp"

#include "base/log.hpp"
#include "platform/linux/dbus.hpp"
#include "platform/linux/desktopentry.hpp"
#include "platform/linux/iconimages.hpp"
#include "platform/posix/xdg.hpp"

#include <sys/eventfd.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace halvoren::platform {

struct trayItem {
    int id = 0; // the dbusmenu id; 0 is the root
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool disabled = false;
    // The click hand-over: a click is taken only while a task waits.
    bool waiting = false;
    bool clicked = false;
};

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr std::size_t tooltipLimit = 127; // UTF-16 units, as on Windows

struct trayState {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::vector<trayItemRef> items; // in menu order; ids 1, 2, ...
    std::string tooltip;
    // The icon: by name from the theme folder where the "Open with"
    // registration installs it, and as pixmaps built into the program.
    bool iconShown = false;
    std::string iconThemePath;
    std::uint32_t revision = 1;
    // Changes the loop has yet to announce.
    bool layoutChanged = false;
    bool iconChanged = false;
    bool tooltipChanged = false;
    std::set<int> changedItems;
    std::atomic<int> wakeFd{-1}; // -1 while there is no bus loop
};

trayState& state() {
    static trayState* s = new trayState; // tasks may still use it at exit
    return *s;
}

void wakeLoop() {
    const int fd = state().wakeFd.load();
    if (fd >= 0) (void)eventfd_write(fd, 1);
}

// The text cut to `limit` UTF-16 units without splitting a character.
std::string cutToUtf16Units(const std::string& text, std::size_t limit) {
    std::size_t units = 0, i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        const std::size_t need = len == 4 ? 2 : 1;
        if (units + need > limit) break;
        units += need;
        i += len;
    }
    return text.substr(0, std::min(i, text.size()));
}

// dbusmenu labels take "_" as the mark of an access key; a plain one is doubled.
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

trayItemRef findItem(trayState& s, int id) {
    if (id < 1 || static_cast<std::size_t>(id) > s.items.size()) return nullptr;
    return s.items[static_cast<std::size_t>(id) - 1];
}

// ---- StatusNotifierItem -------------------------------------------------

int appendString(sd_bus_message* reply, const char* value) { return sd_bus_message_append(reply, "s", value); }

int appendPixmaps(sd_bus_message* reply, std::span<const iconImage> images) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const iconImage& image : images) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(reply, "ii", image.size, image.size);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', image.bytes.data(), image.bytes.size());
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

#define HALVOREN_STRING_PROPERTY(fn, value)                                                                   \
    int fn(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {      \
        return appendString(reply, value);                                                                     \
    }
HALVOREN_STRING_PROPERTY(getCategory, "ApplicationStatus")
HALVOREN_STRING_PROPERTY(getId, "halvoren-companion")
HALVOREN_STRING_PROPERTY(getTitle, "Halvoren Companion")
HALVOREN_STRING_PROPERTY(getStatus, "Active")
HALVOREN_STRING_PROPERTY(getEmpty, "")
#undef HALVOREN_STRING_PROPERTY

int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // The host opens the menu for either button, as the Windows tray does.
    return sd_bus_message_append(reply, "b", 1);
}

int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", menuPath);
}

int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    return appendPixmaps(reply, s.iconShown ? iconPixmaps() : std::span<const iconImage>());
}

int getIconName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    return appendString(reply, s.iconShown ? desktopEntryId : "");
}

int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    return appendString(reply, s.iconThemePath.c_str());
}

int getNoPixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return appendPixmaps(reply, {});
}

int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // (icon name, icon images, title, text): the one tooltip text is the title.
    std::string tooltip;
    {
        trayState& s = state();
        std::lock_guard lock(s.mu);
        tooltip = s.tooltip;
    }
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Activation and scrolling need nothing: the host shows the menu itself.
int ignoreCall(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", getCategory, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", getId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", getTitle, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", getIconName, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", getIconThemePath, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getNoPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getNoPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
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

// ---- com.canonical.dbusmenu ----------------------------------------------

bool wanted(const std::set<std::string>& names, const char* name) { return names.empty() || names.count(name) > 0; }

// The a{sv} of one item (nullptr: the root), limited to `names` when given.
int appendItemProperties(sd_bus_message* m, const trayItem* item, const std::set<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (item == nullptr) {
        if (r >= 0 && wanted(names, "children-display"))
            r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    } else if (item->separator) {
        if (r >= 0 && wanted(names, "type")) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else {
        const std::string label = menuLabel(item->title);
        if (r >= 0 && wanted(names, "label")) r = sd_bus_message_append(m, "{sv}", "label", "s", label.c_str());
        if (r >= 0 && wanted(names, "enabled"))
            r = sd_bus_message_append(m, "{sv}", "enabled", "b", item->disabled ? 0 : 1);
        // The item's tooltip, where dbusmenu keeps an item's description.
        if (r >= 0 && !item->tooltip.empty() && wanted(names, "accessible-desc"))
            r = sd_bus_message_append(m, "{sv}", "accessible-desc", "s", item->tooltip.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// One (ia{sv}av) node: the root with its items as children, or one item.
int appendLayout(sd_bus_message* m, trayState& s, int id, int depth, const std::set<std::string>& names) {
    const trayItemRef item = id == 0 ? nullptr : findItem(s, id);
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendItemProperties(m, item.get(), names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (id == 0 && depth != 0) {
        for (const trayItemRef& child : s.items) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = appendLayout(m, s, child->id, depth - 1, names);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

int readNames(sd_bus_message* m, std::set<std::string>& names) {
    char** list = nullptr;
    const int r = sd_bus_message_read_strv(m, &list);
    if (r < 0) return r;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        names.insert(*p);
        free(*p);
    }
    free(list);
    return 0;
}

int unknownItem(sd_bus_error* err, int id) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item with id %d", id);
}

int getLayout(sd_bus_message* m, void*, sd_bus_error* err) {
    int parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    std::set<std::string> names;
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    trayState& s = state();
    std::lock_guard lock(s.mu);
    if (parent != 0 && !findItem(s, parent)) return unknownItem(err, parent);
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    messageRef reply(raw);
    r = sd_bus_message_append(raw, "u", s.revision);
    if (r >= 0) r = appendLayout(raw, s, parent, depth, names);
    if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
    return r;
}

int getGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
    const void* ids = nullptr;
    std::size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &ids, &size);
    std::set<std::string> names;
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    std::vector<std::int32_t> wantedIds(size / sizeof(std::int32_t));
    if (size > 0) std::memcpy(wantedIds.data(), ids, wantedIds.size() * sizeof(std::int32_t));
    trayState& s = state();
    std::lock_guard lock(s.mu);
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    messageRef reply(raw);
    r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    for (std::int32_t id : wantedIds) {
        const trayItemRef item = findItem(s, id);
        if (id != 0 && !item) continue;
        if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(raw, "i", id);
        if (r >= 0) r = appendItemProperties(raw, item.get(), names);
        if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
    return r;
}

int getProperty(sd_bus_message* m, void*, sd_bus_error* err) {
    int id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    trayState& s = state();
    std::lock_guard lock(s.mu);
    const trayItemRef item = findItem(s, id);
    if (id != 0 && !item) return unknownItem(err, id);
    std::string label;
    if (item && !item->separator) label = menuLabel(item->title);
    const std::string prop = name;
    if (item && item->separator && prop == "type") return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (item && !item->separator && prop == "label") return sd_bus_reply_method_return(m, "v", "s", label.c_str());
    if (item && !item->separator && prop == "enabled")
        return sd_bus_reply_method_return(m, "v", "b", item->disabled ? 0 : 1);
    if (item && !item->separator && prop == "accessible-desc" && !item->tooltip.empty())
        return sd_bus_reply_method_return(m, "v", "s", item->tooltip.c_str());
    if (!item && prop == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

// A click reaches the item's task only while it waits, as on Windows.
void deliverEvent(trayState& s, int id, const char* eventId) {
    if (std::strcmp(eventId, "clicked") != 0) return;
    const trayItemRef item = findItem(s, id);
    if (!item || item->separator || item->disabled || !item->waiting) return;
    item->clicked = true;
    s.cv.notify_all();
}

int onEvent(sd_bus_message* m, void*, sd_bus_error* err) {
    int id = 0;
    const char* eventId = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r < 0) return r;
    {
        trayState& s = state();
        std::lock_guard lock(s.mu);
        if (id != 0 && !findItem(s, id)) return unknownItem(err, id);
        deliverEvent(s, id, eventId);
    }
    return sd_bus_reply_method_return(m, "");
}

int onEventGroup(sd_bus_message* m, void*, sd_bus_error*) {
    std::vector<std::int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    trayState& s = state();
    {
        std::lock_guard lock(s.mu);
        while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
            int id = 0;
            const char* eventId = nullptr;
            r = sd_bus_message_read(m, "is", &id, &eventId);
            if (r >= 0) r = sd_bus_message_skip(m, "vu");
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r < 0) return r;
            if (id != 0 && !findItem(s, id)) unknown.push_back(id);
            else deliverEvent(s, id, eventId);
        }
    }
    if (r < 0) return r;
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    messageRef reply(raw);
    r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
    return r;
}

int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3);
}
int getTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return appendString(reply, "ltr");
}
int getMenuStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return appendString(reply, "normal");
}
int getMenuThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getMenuStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", getMenuThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// ---- the loop -------------------------------------------------------------

struct busLoop {
    sd_bus* bus = nullptr;
    std::string serviceName; // the name the watcher is given
    bool registerFailureLogged = false;
};

int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* loop = static_cast<busLoop*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e == nullptr) return 0;
    // No tray host yet: the item registers when a watcher appears.
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) || sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return 0;
    if (!loop->registerFailureLogged) {
        loop->registerFailureLogged = true;
        logf("could not add the tray icon: %v", busError("RegisterStatusNotifierItem", -EIO, e));
    }
    return 0;
}

void registerWithWatcher(busLoop& loop) {
    const int r = sd_bus_call_method_async(loop.bus, nullptr, watcherName, "/StatusNotifierWatcher", watcherName,
                                           "RegisterStatusNotifierItem", onRegistered, &loop, "s",
                                           loop.serviceName.c_str());
    if (r < 0) logf("could not add the tray icon: %v", busError("RegisterStatusNotifierItem", r));
}

// A watcher that appears (a panel that starts, or one that restarts) gets the
// item again, as the Windows tray re-adds its icon for a new taskbar.
int onWatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (newOwner != nullptr && *newOwner != '\0') registerWithWatcher(*static_cast<busLoop*>(userdata));
    return 0;
}

// Sends the signals for what changed since the last round.
void announceChanges(busLoop& loop) {
    trayState& s = state();
    bool layout, icon, tooltip;
    std::vector<trayItemRef> changed;
    std::uint32_t revision;
    {
        std::lock_guard lock(s.mu);
        layout = std::exchange(s.layoutChanged, false);
        icon = std::exchange(s.iconChanged, false);
        tooltip = std::exchange(s.tooltipChanged, false);
        for (int id : s.changedItems)
            if (trayItemRef item = findItem(s, id)) changed.push_back(item);
        s.changedItems.clear();
        revision = s.revision;
    }
    if (icon) sd_bus_emit_signal(loop.bus, itemPath, itemInterface, "NewIcon", "");
    if (tooltip) sd_bus_emit_signal(loop.bus, itemPath, itemInterface, "NewToolTip", "");
    if (layout) {
        sd_bus_emit_signal(loop.bus, menuPath, menuInterface, "LayoutUpdated", "ui", revision, 0);
    } else if (!changed.empty()) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_signal(loop.bus, &raw, menuPath, menuInterface, "ItemsPropertiesUpdated") < 0) return;
        messageRef signal(raw);
        std::lock_guard lock(s.mu);
        int r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
        for (const trayItemRef& item : changed) {
            if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(raw, "i", item->id);
            if (r >= 0) r = appendItemProperties(raw, item.get(), {});
            if (r >= 0) r = sd_bus_message_close_container(raw);
        }
        if (r >= 0) r = sd_bus_message_close_container(raw);
        if (r >= 0) r = sd_bus_message_append(raw, "a(ias)", 0);
        if (r >= 0) sd_bus_send(loop.bus, raw, nullptr);
    }
}

bool loopEnded() {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    return s.ended;
}

void waitUntilEnded() {
    trayState& s = state();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.ended; });
}

// Puts the item and its menu on the bus. False (after a log line) when the
// bus refuses them; the tray then runs without an icon.
bool publish(busLoop& loop, std::vector<slotRef>& slots) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(loop.bus, &slot, itemPath, itemInterface, itemVtable, nullptr);
    if (r < 0) {
        logf("could not add the tray icon: %v", busError("sd_bus_add_object_vtable", r));
        return false;
    }
    slots.emplace_back(slot);
    r = sd_bus_add_object_vtable(loop.bus, &slot, menuPath, menuInterface, menuVtable, nullptr);
    if (r < 0) {
        logf("could not create the tray menu: %v", busError("sd_bus_add_object_vtable", r));
        return false;
    }
    slots.emplace_back(slot);
    // The name hosts expect of an item; when it is taken, the unique name
    // serves just as well.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    loop.serviceName = name;
    if (sd_bus_request_name(loop.bus, name.c_str(), 0) < 0) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(loop.bus, &unique) >= 0) loop.serviceName = unique;
    }
    // Only the watcher's name matters; the bus filters the rest out.
    r = sd_bus_add_match(loop.bus, &slot,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.kde.StatusNotifierWatcher'",
                         onWatcherOwnerChanged, &loop);
    if (r >= 0) slots.emplace_back(slot);
    if (r < 0) logf("could not watch for a tray host: %v", busError("sd_bus_add_match", r));
    registerWithWatcher(loop);
    return true;
}

// Runs the bus until the tray is ended. False when the connection was lost.
bool runBus(busLoop& loop, int wakeFd) {
    for (;;) {
        int r;
        while ((r = sd_bus_process(loop.bus, nullptr)) > 0) {
        }
        if (r < 0) {
            logf("the tray lost the session bus: %v", busError("sd_bus_process", r));
            return false;
        }
        if (loopEnded()) return true;
        announceChanges(loop);
        r = sd_bus_flush(loop.bus);
        if (r < 0) {
            logf("the tray lost the session bus: %v", busError("sd_bus_flush", r));
            return false;
        }
        std::uint64_t until = 0;
        int timeoutMs = -1;
        if (sd_bus_get_timeout(loop.bus, &until) >= 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
            timeoutMs = until <= nowUs ? 0 : int(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
        }
        pollfd fds[2] = {{sd_bus_get_fd(loop.bus), short(sd_bus_get_events(loop.bus)), 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            logf("the tray lost the session bus: %v", busError("poll", -errno));
            return false;
        }
        if (fds[1].revents & POLLIN) {
            eventfd_t ignored;
            (void)eventfd_read(wakeFd, &ignored);
        }
    }
}

} // namespace

void runTrayLoop(std::function<void()> onReady, std::function<void()> onInterrupt) {
    // Signals are taken by a thread of their own, so no handler runs inside
    // whatever the other threads are doing.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals, onInterrupt = std::move(onInterrupt)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stopSignals, &sig) == 0 && onInterrupt) onInterrupt();
        }
    }).detach();

    // The companion starts at once; the item goes on the bus beside it, and
    // what the ready callback sets up meanwhile is announced by the loop.
    std::thread(std::move(onReady)).detach();

    // Without a session bus (no desktop) the companion runs without a tray.
    result<busRef> bus = openSessionBus(5'000'000);
    if (!bus) {
        waitUntilEnded();
        return;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) logf("could not add the tray icon: %v", busError("eventfd", -errno));
    busLoop loop;
    loop.bus = bus->get();
    std::vector<slotRef> slots;
    const bool published = wakeFd >= 0 && publish(loop, slots);
    if (published) {
        state().wakeFd = wakeFd;
        wakeLoop(); // changes made before the loop could be woken
    }
    if (!published || !runBus(loop, wakeFd)) waitUntilEnded();
    state().wakeFd = -1;
    // Leaving the bus takes the item's name away, and with it the icon.
    slots.clear();
    bus->reset();
}

void endTrayLoop() {
    trayState& s = state();
    {
        std::lock_guard lock(s.mu);
        s.ended = true;
        s.cv.notify_all();
    }
    wakeLoop();
}

void setTrayIcon(std::string_view) {
    // Hosts look the icon up in the theme folder the "Open with"
    // registration installs it into; without a data folder they take the
    // pixmaps.
    result<std::string> data = userDataFolder();
    trayState& s = state();
    {
        std::lock_guard lock(s.mu);
        s.iconShown = true;
        s.iconThemePath = data ? iconThemesFolder(*data) : "";
        s.iconChanged = true;
    }
    wakeLoop();
}

void setTrayTooltip(const std::string& text) {
    trayState& s = state();
    {
        std::lock_guard lock(s.mu);
        s.tooltip = cutToUtf16Units(text, tooltipLimit);
        s.tooltipChanged = true;
    }
    wakeLoop();
}

namespace {

trayItemRef addEntry(bool separator, const std::string& title, const std::string& tooltip) {
    trayState& s = state();
    auto item = std::make_shared<trayItem>();
    item->separator = separator;
    item->title = title;
    item->tooltip = tooltip;
    {
        std::lock_guard lock(s.mu);
        item->id = static_cast<int>(s.items.size()) + 1;
        s.items.push_back(item);
        ++s.revision;
        s.layoutChanged = true;
    }
    wakeLoop();
    return item;
}

void changeItem(const trayItemRef& item, const std::function<void(trayItem&)>& change) {
    if (!item) return;
    trayState& s = state();
    {
        std::lock_guard lock(s.mu);
        change(*item);
        s.changedItems.insert(item->id);
    }
    wakeLoop();
}

} // namespace

trayItemRef addMenuItem(const std::string& title, const std::string& tooltip) {
    return addEntry(false, title, tooltip);
}

void addMenuSeparator() { addEntry(true, "", ""); }

void disableMenuItem(const trayItemRef& item) {
    changeItem(item, [](trayItem& i) { i.disabled = true; });
}

void setMenuItemTitle(const trayItemRef& item, const std::string& title) {
    changeItem(item, [&](trayItem& i) { i.title = title; });
}

bool waitForClick(const trayItemRef& item) {
    trayState& s = state();
    std::unique_lock lock(s.mu);
    if (!item || s.ended) return false;
    item->waiting = true;
    s.cv.wait(lock, [&] { return s.ended || item->clicked; });
    item->waiting = false;
    const bool clicked = std::exchange(item->clicked, false);
    return clicked && !s.ended;
}

} // namespace halvoren::platform
