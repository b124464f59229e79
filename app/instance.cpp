// The probe and the hand-off over Beast, connecting straight to the loopback
// address: no proxy is consulted, whatever the system's settings say; and
// what a copy that finds the port held tells the user and the log.
#include "app/instance.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/startupwait.hpp"
#include "base/text.hpp"
#include "platform/messagebox.hpp"
#include "platform/paths.hpp"
#include "service/peers.hpp"
#include "service/use_tuple.hpp"
#include "shell/tray_texts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <optional>
#include <thread>

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each limit covers the connect, the request and the answer's head: a
// companion answers in milliseconds, and a hand-off waits for the file to be
// opened as well.
constexpr std::chrono::milliseconds probeTimeout{300};
constexpr std::chrono::milliseconds handOffTimeout{2000};

constexpr const char* alreadyRunningText =
    "Halvoren Companion is already running - look for its icon in your system tray.";

constexpr const char* heldByOtherUserText =
    "Halvoren Companion couldn't start: port %d is held by a program of another user of this computer.\n\n"
    "Halvoren Companion can't run for you until that program ends. If someone else is signed in to this "
    "computer, they may be running Halvoren Companion themselves.";

struct requestPlan {
    std::uint16_t port = listenPort;
    std::string target;
    bool withOrigin = false;
    std::chrono::milliseconds limit{};
    bool readRefusal = false; // read the body of an answer other than 200, to tell why
};

// The most of a refusal's body that is kept: the open route's are one line.
constexpr std::size_t refusalLimit = 1024;

struct answer {
    std::optional<unsigned> status;
    std::optional<std::string> otherUser; // set when another user's program took the connection
    std::string refusal;                  // the body of an answer other than 200, when asked for
    std::string failure;                  // why no status came, when none did
};

// Asio's text for a failure, as a log phrase: "connection refused".
std::string failureText(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "no answer in time";
    std::string text = ec.message();
    if (!text.empty()) text[0] = asciiLower(text[0]);
    return text;
}

// Whether the program that took `socket`'s connection to `port` must get
// nothing: where the system names owners (everywhere but Wine), one that is
// not named as this user's. When that end cannot be named (its program has
// closed it already, as another user's companion does at once, or has not
// taken it yet), the listener answers for it; a listener that cannot be
// named either is not this user's. Sets `out.otherUser` to what the log says
// of it. A plain function rather than part of the coroutine below: the owner
// records stay in a frame of its own.
bool heldByAnotherUser(tcp::socket& socket, std::uint16_t port, answer& out) {
    if (!platform::systemNamesOwners()) return false;
    platform::socketOwner owner = ownerOfPeer(socket);
    if (owner.kind == platform::ownerKind::unknown) owner = ownerOfListener(port);
    if (owner.kind == platform::ownerKind::thisUser) return false;
    out.otherUser = owner.kind == platform::ownerKind::otherUser || owner.why.empty()
                        ? owner.user
                        : "owner unknown: " + owner.why;
    return true;
}

// Sends one GET and reads the status line and headers; the body is never
// read. One deadline, set before connecting, covers every step. Nothing is
// sent to a program of another user.
asio::awaitable<void> fetchStatus(requestPlan plan, answer& out) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(plan.limit);
    const tcp::endpoint endpoint(asio::ip::make_address_v4(listenHost), plan.port);
    if (auto [ec] = co_await stream.async_connect(endpoint, useTuple); ec) {
        out.failure = failureText(ec);
        co_return;
    }
    if (heldByAnotherUser(stream.socket(), plan.port, out)) co_return;

    const std::string hostAndPort = std::string(listenHost) + ":" + std::to_string(plan.port);
    http::request<http::empty_body> req{http::verb::get, plan.target, 11};
    req.set(http::field::host, hostAndPort);
    if (plan.withOrigin) req.set(http::field::origin, "http://" + hostAndPort);
    if (auto [ec, n] = co_await http::async_write(stream, req, useTuple); ec) {
        out.failure = failureText(ec);
        co_return;
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(refusalLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple); ec) {
        out.failure = failureText(ec);
        co_return;
    }
    out.status = parser.get().result_int();
    // A refusal says why in its body; a body that does not come in time, or
    // is too long, leaves the status alone to tell.
    if (plan.readRefusal && out.status != 200u) {
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple); !ec)
            out.refusal = trimEnd(parser.get().body(), "\r\n");
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

answer getStatus(const requestPlan& plan) {
    asio::io_context ioc;
    answer out;
    asio::co_spawn(ioc, fetchStatus(plan, out), asio::detached);
    ioc.run();
    return out;
}

} // namespace

portFinding probePort(const asio::any_io_executor& waits, std::uint16_t port) {
    const startupWait waiting(waits, format("an answer on port %d", port));
    // The handshake is behind the origin policy. The probe presents itself as
    // the loopback origin, which that policy already admits for local pages,
    // so the policy for browser pages stays exactly as it is.
    const answer a = getStatus({.port = port, .target = "/norv/handshake", .withOrigin = true, .limit = probeTimeout});
    if (a.otherUser) return {portHolder::otherUser, *a.otherUser, {}};
    if (a.status == 200u) return {portHolder::companion, {}, {}};
    portFinding found;
    found.answered = a.status;
    return found;
}

portFinding companionAnswersWithin(const asio::any_io_executor& waits, std::chrono::milliseconds window,
                                   std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto attempt = std::chrono::steady_clock::now();
        portFinding found = probePort(waits, port);
        if (found.holder != portHolder::nobody || attempt >= deadline) return found;
        // A refused connection comes back at once; a slow one has used up
        // part of the interval already.
        const auto next = std::min(attempt + raceProbeInterval, deadline);
        std::this_thread::sleep_until(next);
    }
}

bool handOff(const asio::any_io_executor& waits, const std::vector<std::string>& paths, std::uint16_t port,
             std::string* whyNot) {
    bool ok = true;
    const auto refused = [&](std::string reason) {
        ok = false;
        if (!whyNot) return;
        if (!whyNot->empty()) *whyNot += "; ";
        *whyNot += reason;
    };
    for (const auto& path : paths) {
        const auto abs = platform::makeAbsolute(path);
        if (!abs) {
            refused(format("%q: %v", path, withoutPath(abs.err(), path)));
            continue;
        }
        // The open route refuses requests with an Origin: none is sent.
        const startupWait waiting(waits, format("the running companion to take %q", *abs));
        const answer a = getStatus({.port = port,
                                    .target = "/norv/open?path=" + queryEscape(*abs),
                                    .withOrigin = false,
                                    .limit = handOffTimeout,
                                    .readRefusal = true});
        // The answer's body names the path as the running companion made it
        // absolute, which is this one: the path is named once, in front.
        if (a.otherUser) refused(format("%q: the port is held by a program of another user", *abs));
        else if (!a.status) refused(format("%q: %s", *abs, a.failure));
        else if (*a.status != 200u && a.refusal.empty()) refused(format("%q: it answered %d", *abs, *a.status));
        else if (*a.status != 200u)
            refused(format("%q: it answered %d %q", *abs, *a.status, withoutPath(error{a.refusal}, *abs).message));
    }
    return ok;
}

void actAsSecondCopy(const asio::any_io_executor& waits, const std::vector<std::string>& paths) {
    if (paths.empty()) {
        logLine("a companion is already running - not starting a second one");
        platform::showMessageBox(productTitle, alreadyRunningText, platform::boxIcon::information);
    } else if (std::string whyNot; handOff(waits, paths, listenPort, &whyNot)) {
        logLine("a companion is already running - handed the requested file(s) off to it instead of starting a "
                "second one");
    } else {
        logf("a companion is already running, but could not hand the requested file(s) off to it: %s", whyNot);
    }
}

void reportPortHeldByOtherUser(const std::string& owner) {
    logf("port %d is held by a program of another user of this computer (%s) - handing nothing to it", listenPort,
         owner.empty() ? std::string("owner unknown") : owner);
    platform::showMessageBox(productTitle, format(heldByOtherUserText, listenPort), platform::boxIcon::error);
}

} // namespace halvoren
