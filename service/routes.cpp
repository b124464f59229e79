// The loopback API's routes and the origin policy in front of them.
#include "service/routes.hpp"

#include "build_settings.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service/blocking.hpp"
#include "service/fileserve.hpp"
#include "service/json.hpp"
#include "service/query.hpp"
#include "service/site.hpp"
#include "service/tail.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace halvoren {
namespace {

// A request as a program on this computer makes it (the second copy of the
// companion): no Origin, no Fetch Metadata, and the listen address as its
// Host. A browser's request carries an Origin or Fetch Metadata, and a page
// reaching us through a rebound DNS name names another host.
bool sentByLocalProgram(const exchange& ex) {
    const auto& req = ex.req;
    const auto origin = req.find(http::field::origin);
    if (origin != req.end() && !origin->value().empty()) return false;
    for (const char* name : {"Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest"})
        if (req.find(name) != req.end()) return false;
    const auto host = req.find(http::field::host);
    if (host == req.end()) return false;
    const std::string port = std::to_string(ex.localPort());
    const std::string_view value = host->value();
    return equalsIgnoringAsciiCase(value, "127.0.0.1:" + port) || equalsIgnoringAsciiCase(value, "localhost:" + port);
}

} // namespace

const std::vector<std::string>& allowedOrigins() {
    static const std::vector<std::string> origins{
        std::string("https://") + settings::toolHost + "." + settings::siteDomain,
        std::string("https://") + settings::siteDomain,
        toolSiteOrigin(),
    };
    return origins;
}

bool isAllowedOrigin(std::string_view origin, const loopbackServerCheck& isThisUsers) {
    for (const auto& allowed : allowedOrigins())
        if (origin == allowed) return true;
    // A loopback page is only as trustworthy as the server it came from: on a
    // shared machine any user can serve pages on 127.0.0.1, and a link takes
    // this user's browser there. A page's origin names a port as a number;
    // text after the colon that is not one comes from no browser, only from
    // this user's own programs (the owner check has let them in already).
    const bool localhost = origin.starts_with("http://localhost:");
    if (!localhost && !origin.starts_with("http://127.0.0.1:")) return false;
    const std::string_view portText = origin.substr(origin.find(':', 5) + 1);
    if (portText.empty() || !std::all_of(portText.begin(), portText.end(), isAsciiDigit)) return true;
    // A browser writes a port without leading zeros, so never in more than five digits.
    const auto port = portText.size() <= 5 ? parseDigits(portText) : std::nullopt;
    if (!port || *port == 0 || *port > 65535) return false; // no server listens there
    return isThisUsers(static_cast<std::uint16_t>(*port), localhost);
}


namespace {

// Applies the origin policy, then runs `h` where it allows.
handler withCORS(handler h) {
    return [h = std::move(h)](exchange& ex) -> asio::awaitable<void> {
        const std::string_view origin = ex.origin();
        const bool allowed = isAllowedOrigin(origin);
        if (allowed) {
            ex.res.set(http::field::access_control_allow_origin, origin);
            ex.res.set("Access-Control-Allow-Private-Network", "true");
            ex.res.set(http::field::vary, "Origin");
        }
        ex.res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
        if (ex.req.method_string() == "OPTIONS") {
            ex.res.result(http::status::no_content);
            co_await ex.send();
            co_return;
        }
        if (allowed) {
            co_await h(ex);
            co_return;
        }
        logf("REJECTED %s %s from disallowed origin %q", ex.method(), ex.path, origin);
        co_await ex.sendError(http::status::forbidden, "origin not allowed");
    };
}

// The handshake's JSON, made again only when the store has grown: entries
// never change, and their count names what the store holds.
class handshakeBody {
public:
    std::pair<std::size_t, std::shared_ptr<const std::string>> forStore(const fileStore& store) {
        const auto count = static_cast<std::size_t>(store.count());
        std::lock_guard lock(mu_);
        if (!json_ || count != count_) {
            const auto files = store.snapshot();
            count_ = files.size();
            json_ = std::make_shared<const std::string>(handshakeJSON(files));
        }
        return {count_, json_};
    }

private:
    std::mutex mu_;
    std::size_t count_ = 0;
    std::shared_ptr<const std::string> json_;
};

} // namespace

std::string handshakeJSON(const std::vector<fileEntry>& files) {
    std::string out = R"({"status":"ok","companion":"norv-companion","version":"0.3.0-experimental","files":)";
    if (files.empty()) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fileEntry& f = files[i];
            if (i > 0) out += ',';
            out += R"({"index":)" + std::to_string(i) + R"(,"fileName":)";
            out += jsonString(f.name);
            out += R"(,"fileSize":)" + std::to_string(f.size) + R"(,"contentType":)";
            out += jsonString(f.contentType);
            out += '}';
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

std::string contentDisposition(std::string_view name) {
    std::string out = "inline; filename=\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += '_';
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

routeTable buildMux(std::shared_ptr<fileStore> store, std::shared_ptr<idleWatch> idle, blockingPool& pool,
                    std::function<void()> onShutdownRequested, std::function<fault(const std::string&)> onOpen) {
    routeTable routes;

    routes.push_back({"/norv/handshake", withCORS([store, idle, body = std::make_shared<handshakeBody>()](
                                                      exchange& ex) -> asio::awaitable<void> {
                          idle->touch();
                          const auto [count, json] = body->forStore(*store);
                          logf("handshake from Origin %q (%d file(s) available)", ex.origin(), count);
                          ex.res.set(http::field::content_type, "application/json");
                          co_await ex.send(*json);
                      })});

    routes.push_back({"/norv/file", withCORS([store, idle, &pool](exchange& ex) -> asio::awaitable<void> {
                          idle->touch();
                          const auto files = store->snapshot();
                          const auto index = parseIndex(ex.query, static_cast<std::int64_t>(files.size()));
                          if (!index) {
                              co_await ex.sendError(http::status::bad_request, index.err().message);
                              co_return;
                          }
                          const fileEntry& f = files[static_cast<std::size_t>(*index)];
                          logf("serving file[%d] %q (%d bytes) to Origin %q", *index, f.name, f.size, ex.origin());
                          ex.res.set(http::field::content_type, f.contentType);
                          ex.res.set(http::field::content_disposition, contentDisposition(f.name));
                          co_await serveFileContent(ex, f, pool);
                      })});

    routes.push_back({"/norv/tail", withCORS(tailHandler(store, idle, pool))});

    routes.push_back({"/norv/shutdown",
                      withCORS([onShutdownRequested](exchange& ex) -> asio::awaitable<void> {
                          logf("shutdown requested by Origin %q", ex.origin());
                          ex.res.result(http::status::no_content);
                          co_await ex.send();
                          // The shutdown waits for this request like any other.
                          onShutdownRequested();
                      })});

    routes.push_back({"/norv/open", [onOpen, &pool](exchange& ex) -> asio::awaitable<void> {
                          if (!sentByLocalProgram(ex)) {
                              co_await ex.sendError(http::status::forbidden, "not available to browser requests");
                              co_return;
                          }
                          const auto path = queryValue(ex.query, "path");
                          if (!path || path->empty()) {
                              co_await ex.sendError(http::status::bad_request, "missing path");
                              co_return;
                          }
                          // "%00" decodes to a NUL, where the file system would end
                          // the path: what it found would not be the file named.
                          if (path->find('\0') != std::string::npos) {
                              co_await ex.sendError(http::status::bad_request, "path contains a NUL byte");
                              co_return;
                          }
                          // Adding reads the file system and opening the page starts
                          // a program: both may block, so they run on the pool.
                          auto opening = blockingCall(pool.forFile(*path), [&onOpen, p = *path] { return onOpen(p); });
                          if (const fault f = co_await std::move(opening)) {
                              co_await ex.sendError(http::status::bad_request, f->message);
                              co_return;
                          }
                          co_await ex.send();
                      }});

    return routes;
}

} // namespace halvoren
