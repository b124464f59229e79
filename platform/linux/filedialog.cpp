// The file dialog on the Linux desktop: the desktop portal's FileChooser,
// asked over the session bus. The answer comes as a Response signal on a
// request object whose path the program predicts from its handle token, so
// the signal is subscribed to before the call is made.
#include "platform/filedialog.hpp"

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/linux/dbus.hpp"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

namespace halvoren::platform {

namespace {

// Asks the portal to open a file and turns its Response signal into a local path. chooseFileToOpen
// works out the request path, installs two signal matches, fills the message with the options and
// parsed filters, sends it, and then runs the bus loop itself until a callback changes the pending
// value on its stack. onResponse stores the answer there and onPortalOwnerChanged records that the
// portal is gone. Both run inside sd_bus_process on the calling thread, so no lock guards that
// value.
constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* chooserInterface = "org.freedesktop.portal.FileChooser";

// The patterns stay here as the caller wrote them; appendFilter makes them caseless when it writes
// the message.
struct fileFilter {
    std::string description;
    std::vector<std::string> patterns;
};

// The Windows filter form: description, NUL, patterns split by ";", NUL,
// and so on up to an empty description.
std::vector<fileFilter> parseFilter(const std::string& filter) {
    // The filter must be a std::string that really holds the NULs. With "PDF\0*.pdf\0" the first
    // pass finds them at 3 and 9, stores "PDF" with "*.pdf", and goes on at 10, the end. Text
    // without a NUL gives an empty list, and patterns without their closing NUL are dropped with
    // their description.
    std::vector<fileFilter> out;
    std::size_t pos = 0;
    while (pos < filter.size()) {
        const std::size_t descEnd = filter.find('\0', pos);
        if (descEnd == std::string::npos || descEnd == pos) break;
        const std::size_t patEnd = filter.find('\0', descEnd + 1);
        if (patEnd == std::string::npos) break;
        fileFilter entry{filter.substr(pos, descEnd - pos), {}};
        const std::string patterns = filter.substr(descEnd + 1, patEnd - descEnd - 1);
        std::size_t start = 0;
        // The bound is <= so that start may stand at the very end, after a trailing ";". The empty
        // piece there, like one between two semicolons, is skipped because end is not greater than
        // start.
        while (start <= patterns.size()) {
            std::size_t end = patterns.find(';', start);
            if (end == std::string::npos) end = patterns.size();
            if (end > start) entry.patterns.push_back(patterns.substr(start, end - start));
            start = end + 1;
        }
        out.push_back(std::move(entry));
        pos = patEnd + 1;
    }
    return out;
}

// Portal patterns are shell globs that match letter case exactly, while the
// Windows dialog ignores it: "*.pdf" becomes "*.[pP][dD][fF]".
std::string caseless(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        if (isAsciiLetter(c)) {
            out += '[';
            out += asciiLower(c);
            out += asciiUpper(c);
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// One filter as the portal reads it: (sa(us)), the description and its
// patterns, each a glob (kind 0).
void appendFilter(messageWriter& w, const fileFilter& f) {
    w.open('r', "sa(us)").append("s", f.description.c_str()).open('a', "(us)");
    for (const std::string& p : f.patterns) w.append("(us)", 0u, caseless(p).c_str());
    w.close().close();
}

// The path of a file:// URI, or nothing for any other kind.
std::optional<std::string> pathFromFileUri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.substr(0, 9) == "localhost") uri.remove_prefix(9);
    if (uri.empty() || uri.front() != '/') return std::nullopt;
    return percentDecodeLoosely(uri);
}

// What the two callbacks tell the waiting loop. The response starts at 2, neither success (0) nor
// cancelled (1), so a signal whose number cannot be read ends as a failure.
struct pending {
    bool answered = false;
    bool portalGone = false;
    std::uint32_t response = 2;
    std::string uri;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<pending*>(userdata);
    // Set before anything is parsed, so that a malformed signal still ends the wait. If parsing
    // then stops early, uri stays empty and pathFromFileUri refuses it.
    p->answered = true;
    if (sd_bus_message_read(m, "u", &p->response) < 0) return 0;
    // results: a{sv}, of which only "uris" (as) matters.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return 0;
        if (std::string_view(key) == "uris") {
            if (sd_bus_message_enter_container(m, 'v', "as") < 0) return 0;
            char** uris = nullptr;
            if (sd_bus_message_read_strv(m, &uris) < 0) return 0;
            // sd_bus_message_read_strv allocates the array and its strings, so the loop frees each
            // string even though it keeps just the first URI.
            for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
                if (p->uri.empty()) p->uri = *u;
                free(*u);
            }
            free(uris);
            if (sd_bus_message_exit_container(m) < 0) return 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
}

int onPortalOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    // The signal carries the name, its old owner and its new owner. An empty new owner means the
    // portal left the bus; a portal that is just starting has a new owner and is ignored.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner != nullptr && *newOwner == '\0')
        static_cast<pending*>(userdata)->portalGone = true;
    return 0;
}

} // namespace

bool fileDialogAvailable() {
    // Asking for the interface's version starts the portal when it is
    // started on demand, and proves that it answers.
    result<busRef> bus = openSessionBus(10'000'000);
    if (!bus) return false;
    busErrorHolder err;
    // The number is read but not used; the answer is whether the call succeeds.
    std::uint32_t version = 0;
    return sd_bus_get_property_trivial(bus->get(), portalName, portalPath, chooserInterface, "version", &err.e, 'u',
                                       &version) >= 0;
}

result<std::string> chooseFileToOpen(const std::string& title, const std::string& filter) {
    result<busRef> opened = openSessionBus(25'000'000);
    if (!opened) return opened.err();
    sd_bus* bus = opened->get();

    // The request object is /org/freedesktop/portal/desktop/request/SENDER/
    // TOKEN, SENDER being the unique name without ":" and with "_" for ".".
    const char* unique = nullptr;
    int r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) return busError("sd_bus_get_unique_name", r);
    std::string sender = unique + 1;
    for (char& c : sender)
        if (c == '.') c = '_';
    static std::atomic<unsigned> counter{0};
    const std::string token = "halvoren" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string requestPath = std::string(portalPath) + "/request/" + sender + "/" + token;

    pending answer;
    sd_bus_slot* raw = nullptr;
    r = sd_bus_match_signal(bus, &raw, portalName, requestPath.c_str(), "org.freedesktop.portal.Request", "Response",
                            onResponse, &answer);
    if (r < 0) return busError("sd_bus_match_signal", r);
    slotRef responseMatch(raw);
    r = sd_bus_add_match(bus, &raw,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.freedesktop.portal.Desktop'",
                         onPortalOwnerChanged, &answer);
    if (r < 0) return busError("sd_bus_add_match", r);
    slotRef ownerMatch(raw);

    sd_bus_message* callRaw = nullptr;
    r = sd_bus_message_new_method_call(bus, &callRaw, portalName, portalPath, chooserInterface, "OpenFile");
    if (r < 0) return busError("sd_bus_message_new_method_call", r);
    messageRef call(callRaw);
    const std::vector<fileFilter> filters = parseFilter(filter);
    // OpenFile(parent_window s, title s, options a{sv}); the first filter
    // is also the one shown first.
    messageWriter w(callRaw);
    w.append("ss", "", title.c_str()).open('a', "{sv}");
    w.append("{sv}", "handle_token", "s", token.c_str());
    w.append("{sv}", "modal", "b", 1);
    w.append("{sv}", "multiple", "b", 0);
    if (!filters.empty()) {
        w.open('e', "sv").append("s", "filters").open('v', "a(sa(us))").open('a', "(sa(us))");
        for (const fileFilter& f : filters) appendFilter(w, f);
        w.close().close().close();
        w.open('e', "sv").append("s", "current_filter").open('v', "(sa(us))");
        appendFilter(w, filters.front());
        w.close().close();
    }
    w.close();
    if (w.failed) return *w.failed;

    busErrorHolder err;
    sd_bus_message* replyRaw = nullptr;
    r = sd_bus_call(bus, callRaw, 0, &err.e, &replyRaw);
    if (r < 0) return busError("OpenFile", r, &err.e);
    messageRef reply(replyRaw);
    const char* handle = nullptr;
    r = sd_bus_message_read(replyRaw, "o", &handle);
    if (r < 0) return busError("OpenFile", r);
    if (requestPath != handle) {
        // An older portal that ignores the token: follow the path it gave.
        requestPath = handle;
        r = sd_bus_match_signal(bus, &raw, portalName, requestPath.c_str(), "org.freedesktop.portal.Request",
                                "Response", onResponse, &answer);
        if (r < 0) return busError("sd_bus_match_signal", r);
        responseMatch.reset(raw);
    }

    // The dialog stays open as long as the user likes: no time limit.
    while (!answer.answered && !answer.portalGone) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return busError("sd_bus_process", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0) return busError("sd_bus_wait", r);
    }
    if (!answer.answered) return error{"the file dialog failed: the portal went away"};
    if (answer.response == 1) return error{fileDialogCancelled};
    if (answer.response != 0) return error{format("the file dialog failed: the portal answered %d", answer.response)};
    std::optional<std::string> path = pathFromFileUri(answer.uri);
    if (!path) return error{format("the file dialog returned %q, which is not a local file", answer.uri)};
    return *path;
}

} // namespace halvoren::platform
