// The tray's dbusmenu object. An item's properties are listed in one place
// (menuProperties); the layout, the group and single-property reads and the
// change signal all write them from there.
#include "platform/linux/traymenu.hpp"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace halvoren::platform {

namespace {

constexpr const char* menuInterface = "com.canonical.dbusmenu";

trayModel& modelOf(void* userdata) { return *static_cast<trayModel*>(userdata); }

// dbusmenu labels take "_" as the mark of an access key; a plain one is doubled.
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

struct menuProperty {
    const char* name;
    std::variant<std::string, bool> value;
};

// The properties of an item, or of the root (null), as hosts read them.
std::vector<menuProperty> menuProperties(const trayItem* item) {
    if (item == nullptr) return {{"children-display", std::string("submenu")}};
    if (item->separator) return {{"type", std::string("separator")}};
    std::vector<menuProperty> out{{"label", menuLabel(item->title)}, {"enabled", !item->disabled}};
    // The item's tooltip, where dbusmenu keeps an item's description.
    if (!item->tooltip.empty()) out.push_back({"accessible-desc", item->tooltip});
    return out;
}

void writeValue(messageWriter& w, const menuProperty& p) {
    if (const std::string* text = std::get_if<std::string>(&p.value)) w.open('v', "s").append("s", text->c_str());
    else w.open('v', "b").append("b", std::get<bool>(p.value) ? 1 : 0);
    w.close();
}

// The a{sv} of an item (null: the root), limited to `names` unless empty.
void writeProperties(messageWriter& w, const trayItem* item, const std::set<std::string>& names) {
    w.open('a', "{sv}");
    for (const menuProperty& p : menuProperties(item)) {
        if (!names.empty() && names.count(p.name) == 0) continue;
        w.open('e', "sv").append("s", p.name);
        writeValue(w, p);
        w.close();
    }
    w.close();
}

// One (ia{sv}av) node: the root with its items as children down to
// `depth` (-1: all), or one item.
void writeLayout(messageWriter& w, const trayModel& model, int id, int depth, const std::set<std::string>& names) {
    const trayItemRef item = findItem(model, id);
    w.open('r', "ia{sv}av").append("i", id);
    writeProperties(w, item.get(), names);
    w.open('a', "v");
    if (id == 0 && depth != 0) {
        for (const trayItemRef& child : model.items) {
            w.open('v', "(ia{sv}av)");
            writeLayout(w, model, child->id, depth - 1, names);
            w.close();
        }
    }
    w.close().close();
}

result<std::set<std::string>> readNames(sd_bus_message* m) {
    char** list = nullptr;
    const int r = sd_bus_message_read_strv(m, &list);
    if (r < 0) return busError("sd_bus_message_read_strv", r);
    std::set<std::string> names;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        names.insert(*p);
        free(*p);
    }
    free(list);
    return names;
}

int unknownItem(sd_bus_error* err, int id) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item with id %d", id);
}

// Answers `call` with what `write` puts into the reply.
template <class F>
int reply(sd_bus_message* call, sd_bus_error* err, const char* method, F write) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0) return failCall(err, method, busError("sd_bus_message_new_method_return", r));
    messageRef answer(raw);
    messageWriter w(raw);
    write(w);
    if (w.failed) return failCall(err, method, *w.failed);
    r = sd_bus_send(nullptr, raw, nullptr);
    if (r < 0) return failCall(err, method, busError("sd_bus_send", r));
    return 1;
}

int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    int parent = 0, depth = -1;
    const int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return failCall(err, "GetLayout", busError("sd_bus_message_read(ii)", r));
    const result<std::set<std::string>> names = readNames(m);
    if (!names) return failCall(err, "GetLayout", names.err());
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    if (parent != 0 && !findItem(model, parent)) return unknownItem(err, parent);
    return reply(m, err, "GetLayout", [&](messageWriter& w) {
        w.append("u", model.revision);
        writeLayout(w, model, parent, depth, *names);
    });
}

int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return failCall(err, "GetGroupProperties", busError("sd_bus_message_read_array(ai)", r));
    std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
    const result<std::set<std::string>> names = readNames(m);
    if (!names) return failCall(err, "GetGroupProperties", names.err());
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    return reply(m, err, "GetGroupProperties", [&](messageWriter& w) {
        w.open('a', "(ia{sv})");
        for (std::int32_t id : ids) {
            const trayItemRef item = findItem(model, id);
            if (id != 0 && !item) continue; // unknown ids are left out
            w.open('r', "ia{sv}").append("i", id);
            writeProperties(w, item.get(), *names);
            w.close();
        }
        w.close();
    });
}

int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    int id = 0;
    const char* name = nullptr;
    const int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return failCall(err, "GetProperty", busError("sd_bus_message_read(is)", r));
    trayModel& model = modelOf(userdata);
    std::lock_guard lock(model.mu);
    const trayItemRef item = findItem(model, id);
    if (id != 0 && !item) return unknownItem(err, id);
    for (const menuProperty& p : menuProperties(item.get())) {
        if (std::strcmp(p.name, name) == 0)
            return reply(m, err, "GetProperty", [&](messageWriter& w) { writeValue(w, p); });
    }
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

// Of the events, only clicks matter; the rest (hovered, opened, closed) are
// the host's own business. Adds what the click calls to `calls`.
void onItemEvent(const trayItemRef& item, const char* eventId, std::vector<std::function<void()>>& calls) {
    if (!item || std::strcmp(eventId, "clicked") != 0) return;
    if (std::function<void()> onClick = clickCallback(*item)) calls.push_back(std::move(onClick));
}

// The callbacks run once the model's lock is let go: they may change the menu.
void callAll(const std::vector<std::function<void()>>& calls) {
    for (const auto& onClick : calls) onClick();
}

int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    int id = 0;
    const char* eventId = nullptr;
    const int r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r < 0) return failCall(err, "Event", busError("sd_bus_message_read(is)", r));
    trayModel& model = modelOf(userdata);
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(model.mu);
        const trayItemRef item = findItem(model, id);
        if (id != 0 && !item) return unknownItem(err, id);
        onItemEvent(item, eventId, calls);
    }
    callAll(calls);
    return reply(m, err, "Event", [](messageWriter&) {});
}

int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return failCall(err, "EventGroup", busError("sd_bus_message_enter_container(a(isvu))", r));
    trayModel& model = modelOf(userdata);
    std::vector<std::int32_t> unknown;
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(model.mu);
        while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
            int id = 0;
            const char* eventId = nullptr;
            r = sd_bus_message_read(m, "is", &id, &eventId);
            if (r < 0) return failCall(err, "EventGroup", busError("sd_bus_message_read(is)", r));
            r = sd_bus_message_skip(m, "vu");
            if (r < 0) return failCall(err, "EventGroup", busError("sd_bus_message_skip(vu)", r));
            r = sd_bus_message_exit_container(m);
            if (r < 0) return failCall(err, "EventGroup", busError("sd_bus_message_exit_container(isvu)", r));
            const trayItemRef item = findItem(model, id);
            if (id != 0 && !item) unknown.push_back(id);
            else onItemEvent(item, eventId, calls);
        }
    }
    callAll(calls);
    if (r < 0) return failCall(err, "EventGroup", busError("sd_bus_message_enter_container(isvu)", r));
    return reply(m, err, "EventGroup", [&](messageWriter& w) { w.ints(unknown); });
}

// The menu never changes just before it shows: nothing to update.
int onAboutToShow(sd_bus_message* m, void*, sd_bus_error* err) {
    return reply(m, err, "AboutToShow", [](messageWriter& w) { w.append("b", 0); });
}

int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error* err) {
    return reply(m, err, "AboutToShowGroup", [](messageWriter& w) { w.append("aiai", 0, 0); });
}

int answerProperty(sd_bus_error* err, const char* property, messageWriter& w) {
    return w.failed ? failCall(err, property, *w.failed) : 1;
}

int getVersion(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
               sd_bus_error* err) {
    messageWriter w(reply);
    return answerProperty(err, property, w.append("u", 3));
}

int getTextDirection(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error* err) {
    messageWriter w(reply);
    return answerProperty(err, property, w.append("s", "ltr"));
}

int getStatus(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
              sd_bus_error* err) {
    messageWriter w(reply);
    return answerProperty(err, property, w.append("s", "normal"));
}

int getIconThemePath(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error* err) {
    messageWriter w(reply);
    return answerProperty(err, property, w.append("as", 0));
}

const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", getIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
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

} // namespace

result<slotRef> addMenuObject(sd_bus* bus, trayModel& model) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus, &slot, menuPath, menuInterface, menuVtable, &model);
    if (r < 0) return busError("sd_bus_add_object_vtable(dbusmenu)", r);
    return slotRef(slot);
}

fault announceLayout(sd_bus* bus, std::uint32_t revision) {
    const int r = sd_bus_emit_signal(bus, menuPath, menuInterface, "LayoutUpdated", "ui", revision, 0);
    if (r < 0) return busError("sd_bus_emit_signal(LayoutUpdated)", r);
    return std::nullopt;
}

fault announceItems(sd_bus* bus, trayModel& model, const std::vector<int>& ids) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, menuPath, menuInterface, "ItemsPropertiesUpdated");
    if (r < 0) return busError("sd_bus_message_new_signal(ItemsPropertiesUpdated)", r);
    messageRef signal(raw);
    messageWriter w(raw);
    {
        std::lock_guard lock(model.mu);
        w.open('a', "(ia{sv})");
        for (int id : ids) {
            const trayItemRef item = findItem(model, id);
            if (!item) continue;
            w.open('r', "ia{sv}").append("i", id);
            writeProperties(w, item.get(), {});
            w.close();
        }
        w.close();
    }
    w.append("a(ias)", 0); // no property was removed
    if (w.failed) return w.failed;
    r = sd_bus_send(bus, raw, nullptr);
    if (r < 0) return busError("sd_bus_send(ItemsPropertiesUpdated)", r);
    return std::nullopt;
}

} // namespace halvoren::platform
