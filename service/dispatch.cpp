// Routing by exact path, after the target is read and its path cleaned.
#include "service/dispatch.hpp"

#include "base/text.hpp"
#include "platform/paths.hpp"
#include "service/query.hpp"

#include <algorithm>
#include <optional>

namespace halvoren {
namespace {

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// The path and query of a target in origin form ("/path?query") or absolute
// form ("http://host/path?query", the path after the authority).
struct requestTarget {
    std::string_view rawPath;
    std::optional<std::string_view> query;
};

requestTarget splitTarget(std::string_view target) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (equalsIgnoringAsciiCase(target.substr(0, scheme.size()), scheme)) {
            target.remove_prefix(scheme.size());
            const auto slash = target.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, std::nullopt};
    return {target.substr(0, q), target.substr(q + 1)};
}

// The answer that sends an unclean path to its clean form, the query kept.
asio::awaitable<void> redirectToClean(exchange& ex, const std::string& clean, bool hasQuery) {
    std::string location = pathEscape(clean);
    if (hasQuery) location += "?" + ex.query;
    ex.res.result(http::status::moved_permanently);
    ex.res.set(http::field::location, location);
    std::string body;
    if (ex.req.method() == http::verb::get || ex.req.method() == http::verb::head)
        ex.res.set(http::field::content_type, "text/html; charset=utf-8");
    if (ex.req.method() == http::verb::get)
        body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    co_await ex.send(body);
}

// True when `p` is its own clean form already, which is what nearly every
// request names: rooted, and no empty, "." or ".." element before its end.
bool isCleanRequestPath(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    for (std::size_t start = 1; start < p.size();) {
        const std::size_t slash = std::min(p.find('/', start), p.size());
        const std::string_view elem = p.substr(start, slash - start);
        if (elem.empty() || elem == "." || elem == "..") return false;
        start = slash + 1;
    }
    return true;
}

} // namespace

std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string rooted;
    if (p[0] != '/') rooted = '/';
    rooted += p;
    std::string out = platform::cleanSlashPath(rooted);
    // A trailing slash stays: "/norv/handshake/" is a path of its own.
    if (p.back() == '/' && out != "/") out += '/';
    return out;
}

asio::awaitable<void> dispatch(const routeTable& routes, exchange& ex) {
    if (ex.req.target() == "*") {
        co_await ex.sendError(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    const requestTarget target = splitTarget(ex.req.target());
    if (target.query) ex.query = std::string(*target.query);
    auto decoded = percentDecode(target.rawPath, false);
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') {
        ex.closeConnection();
        co_await ex.sendError(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    ex.path = std::move(*decoded);

    if (!isCleanRequestPath(ex.path)) {
        if (const std::string clean = cleanRequestPath(ex.path); clean != ex.path) {
            co_await redirectToClean(ex, clean, target.query.has_value());
            co_return;
        }
    }
    for (const route& r : routes) {
        if (r.path == ex.path) {
            co_await r.serve(ex);
            if (!ex.answered()) co_await ex.send();
            co_return;
        }
    }
    co_await ex.sendError(http::status::not_found, "404 page not found");
}

} // namespace halvoren
