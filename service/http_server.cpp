// The HTTP/1.1 server on Boost.Beast and Asio coroutines. Each connection is
// a coroutine on one of the server's event loops, each run by one thread; the
// routes see only an `exchange`.
#include "service/http_server.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "platform/sockets.hpp"
#include "service/peers.hpp"
#include "service/query.hpp"
#include "service/ranges.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

namespace halvoren {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The most the server holds of one request. A request past any of them is
// answered 400 and its connection closes.
//
// The request line and the header fields together.
constexpr std::size_t requestHeadLimit = 64 * 1024;
// The body after chunked decoding. A larger Content-Length is refused before
// any of the body is read; a chunked body as soon as its chunks add up to more.
constexpr std::uint64_t requestBodyLimit = 1024 * 1024;
// The connection's read buffer. Beast parses a chunk-size line (with its
// extensions) and the trailer (the last chunk's line and the trailer fields)
// only once the whole of it is in this buffer, so this is also the limit of
// each of them; past it the read fails with http::error::buffer_overflow.
// Body bytes only pass through, and what the parser has taken leaves the
// buffer, so pipelined requests never pile up in it.
constexpr std::size_t readBufferLimit = 64 * 1024;
// The read that waits for the first byte of a request, into an empty buffer.
constexpr std::size_t firstReadSize = 4096;
static_assert(readBufferLimit >= requestHeadLimit, "a head within its limit must fit in the read buffer");
static_assert(readBufferLimit >= firstReadSize, "the first read must fit in an empty buffer");
// Beast's fields keep lengths in 16 bits and throw std::length_error, which
// would end the program from inside the parser, for a value of 65534 bytes or
// more. A field of the head or of the trailer, with the bytes around it,
// stays within the buffer, and so below that.
static_assert(readBufferLimit <= 64 * 1024, "a field value must stay below Beast's 16-bit lengths");

struct connection {
    explicit connection(tcp::socket s, httpServer* owner) : socket(std::move(s)), server(owner) {}
    tcp::socket socket;
    httpServer* server;
    // The fields below are used on the connection's loop only.
    bool awaitingRequest = false; // waiting for the first byte of the next request
    bool gone = false;       // the client closed or dropped the connection
    bool watching = false;   // a read is pending to notice the client going
    bool closeAfter = false; // no further request on this connection
    bool streaming = false;  // a response without declared length is going out
    bool chunked = false;
    asio::steady_timer* waitingTimer = nullptr;
};

struct httpServer {
    httpServer(std::string h, std::uint16_t p, routeTable r)
        : host(std::move(h)), port(p), routes(std::move(r)), contexts(makeContexts()),
          acceptor(contexts.front()->get_executor()) {}

    // One event loop per worker thread, each connection staying on one of
    // them: a request is then handled where its socket became ready, with no
    // hand-off between threads.
    static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (int i = 0; i < workerThreads; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }
    static constexpr int workerThreads = 2;

    std::string host;
    std::uint16_t port;
    routeTable routes;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::size_t nextContext = 0; // used by the accepting task only
    tcp::acceptor acceptor;

    std::mutex mu;
    std::condition_variable changed;
    std::set<std::shared_ptr<connection>> connections;
    bool shuttingDown = false;
    bool addressInUse = false; // the last bind or listen failed because another socket holds the address

    // Whether each connection's owner is checked; set before serving begins.
    bool checkOwners = false;
    refusalLog refusals;
};

namespace {

// The Date header, formatted once per second.
std::string httpDateNow() {
    static std::mutex mu;
    static std::time_t cachedAt = 0;
    static std::string cached;
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mu);
    if (now != cachedAt) {
        cached = formatHttpDate(static_cast<std::int64_t>(now));
        cachedAt = now;
    }
    return cached;
}

bool bodyAllowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// The status line and headers of `res`, as they go on the wire.
std::string serializeHead(httpResponseHead& res) {
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDateNow());
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(res.result_int());
    out += ' ';
    out += std::string_view(http::obsolete_reason(res.result()));
    out += "\r\n";
    for (const auto& f : res) {
        out += std::string_view(f.name_string());
        out += ": ";
        out += std::string_view(f.value());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

void markGone(connection& c) {
    c.gone = true;
    if (c.waitingTimer != nullptr) c.waitingTimer->cancel();
}

template <class Buffers>
asio::awaitable<bool> writeAll(connection& c, const Buffers& buffers) {
    if (c.gone) co_return false;
    auto [ec, n] = co_await asio::async_write(c.socket, buffers, useTuple);
    (void)n;
    if (ec) {
        markGone(c);
        co_return false;
    }
    co_return true;
}

// Connection headers for the answer about to go out.
void prepareConnectionHeaders(exchange& ex) {
    connection& c = *ex.conn;
    {
        std::lock_guard lock(c.server->mu);
        if (c.server->shuttingDown) c.closeAfter = true;
    }
    if (!ex.req.keep_alive()) c.closeAfter = true;
    if (ex.res.find(http::field::connection) != ex.res.end()) return; // the handler chose
    if (c.closeAfter) ex.res.set(http::field::connection, "close");
    else if (ex.req.version() < 11) ex.res.set(http::field::connection, "keep-alive");
}

bool isHead(const exchange& ex) { return ex.req.method() == http::verb::head; }

// The answer to a request that cannot be read or framed, in the one form of
// error answers; the connection closes after it.
std::string badRequestAnswer() {
    static constexpr std::string_view body = "400 Bad Request\n";
    std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\nDate: ";
    out += httpDateNow();
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The text of a network error. System errors take the system's own message
// through the platform, in UTF-8 (the C library's text on Windows comes in
// the ANSI code page, or as "Unknown error").
std::string errorText(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return platform::systemErrorText(ec.value());
    return ec.message();
}

// Waits for the first byte of the next request on a kept-alive connection.
// True once a request has begun: bytes are in `buffer`. False when the client
// closed or failed, or the shutdown ended the wait before any byte came.
asio::awaitable<bool> awaitRequest(connection& c, boost::beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true; // a pipelined request, begun already
    // The buffer is empty at every read below, so preparing the read never
    // passes the buffer's limit (where prepare would throw).
    for (bool cancelled = false;;) {
        c.awaitingRequest = !cancelled;
        auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(firstReadSize), useTuple);
        c.awaitingRequest = false;
        buffer.commit(n);
        if (n > 0) co_return true;
        if (ec != asio::error::operation_aborted || cancelled) co_return false;
        // The shutdown cancelled the wait. Bytes the system has received
        // already belong to a request that has begun: read and answer it.
        error_code e;
        if (c.socket.available(e) == 0 || e) co_return false;
        cancelled = true;
    }
}

// The read that notices a client going away while a stream waits. Bytes the
// client sends meanwhile are ignored.
asio::awaitable<void> watchForClose(std::shared_ptr<connection> c) {
    char scratch[64];
    for (;;) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), useTuple);
        (void)n;
        if (ec) break;
    }
    markGone(*c);
}

// Percent-escaping of a path for a Location header: what a path may hold
// stays, everything else becomes %XX.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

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

asio::awaitable<void> dispatch(httpServer& srv, exchange& ex) {
    std::string_view target = ex.req.target();
    if (target == "*") {
        co_await ex.sendError(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    // An absolute-form target names the path after the authority.
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), target.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            target.remove_prefix(scheme.size());
            const auto slash = target.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    const auto q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) ex.query = std::string(target.substr(q + 1));
    auto decoded = percentDecode(rawPath, false);
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') {
        ex.conn->closeAfter = true;
        co_await ex.sendError(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    ex.path = std::move(*decoded);

    const std::string clean = cleanRequestPath(ex.path);
    if (clean != ex.path) {
        // Unclean paths are sent to their clean form, the query kept.
        std::string location = escapePath(clean);
        if (q != std::string_view::npos) location += "?" + ex.query;
        ex.res.result(http::status::moved_permanently);
        ex.res.set(http::field::location, location);
        std::string body;
        if (ex.req.method() == http::verb::get || ex.req.method() == http::verb::head)
            ex.res.set(http::field::content_type, "text/html; charset=utf-8");
        if (ex.req.method() == http::verb::get)
            body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        co_await ex.send(body);
        co_return;
    }

    for (const route& r : srv.routes) {
        if (r.path == ex.path) {
            co_await r.serve(ex);
            if (!ex.answered) co_await ex.send();
            co_return;
        }
    }
    co_await ex.sendError(http::status::not_found, "404 page not found");
}

// True when the program at the other end of the connection is this user's.
// Anyone else's connection is refused before a byte of it is read; the log
// says so, a line per other user and minute.
bool admitted(httpServer& srv, const tcp::socket& socket) {
    if (!srv.checkOwners) return true;
    const platform::socketOwner owner = ownerOfPeer(socket);
    if (owner.kind == platform::ownerKind::thisUser) return true;
    if (const auto line = srv.refusals.lineFor(owner)) logLine(*line);
    return false;
}

asio::awaitable<void> session(std::shared_ptr<httpServer> srv, std::shared_ptr<connection> c) {
    boost::beast::flat_buffer buffer(readBufferLimit);
    for (bool serve = admitted(*srv, c->socket); serve;) {
        {
            // Between requests the connection is idle: after the shutdown it
            // closes here unless a request has begun to arrive, and the
            // shutdown cancels a wait for the next request that is pending.
            std::lock_guard lock(srv->mu);
            error_code e;
            if (srv->shuttingDown && buffer.size() == 0 && (c->socket.available(e) == 0 || e)) break;
        }
        if (!co_await awaitRequest(*c, buffer)) break;
        http::request_parser<http::string_body> parser;
        parser.header_limit(requestHeadLimit);
        parser.body_limit(requestBodyLimit);
        auto [ec, n] = co_await http::async_read_header(c->socket, buffer, parser, useTuple);
        bool badFraming = false;
        if (!ec) {
            // A body whose last coding is not chunked has no length the server
            // can find: RFC 9112 section 6.1 makes that a 400 and the end of
            // the connection, rather than reading the body as the next request.
            badFraming = parser.get().find(http::field::transfer_encoding) != parser.get().end() && !parser.chunked();
            if (!badFraming && !parser.is_done()) {
                auto [bodyEc, bodyN] = co_await http::async_read(c->socket, buffer, parser, useTuple);
                ec = bodyEc;
                (void)bodyN;
            }
        }
        (void)n;
        if (ec || badFraming) {
            if (badFraming || (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message)) {
                // A request we cannot read gets one plain answer, then the
                // connection closes.
                const std::string answer = badRequestAnswer();
                co_await writeAll(*c, asio::buffer(answer));
            }
            break;
        }
        exchange ex{parser.get(), {}, {}, {}, c};
        ex.res.version(11);
        ex.res.result(http::status::ok);
        co_await dispatch(*srv, ex);
        if (c->streaming && c->chunked && !c->gone) {
            static constexpr std::string_view lastChunk = "0\r\n\r\n";
            co_await writeAll(*c, asio::buffer(lastChunk));
        }
        if (c->gone || c->closeAfter || c->streaming) break;
    }
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    c->socket.close(ignored);
    std::lock_guard lock(srv->mu);
    srv->connections.erase(c);
    srv->changed.notify_all();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<httpServer> srv) {
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        asio::io_context& home = *srv->contexts[srv->nextContext++ % srv->contexts.size()];
        // No strand: each loop runs on one thread, so a connection's
        // handlers never run at the same time.
        tcp::socket socket(home.get_executor());
        auto [ec] = co_await srv->acceptor.async_accept(socket, useTuple);
        if (ec) {
            {
                std::lock_guard lock(srv->mu);
                if (srv->shuttingDown) co_return; // the end of serving: quietly
            }
            const acceptErrorAction action =
                srv->acceptor.is_open() ? classifyAcceptError(ec) : acceptErrorAction::endServing;
            if (action == acceptErrorAction::retryAtOnce) continue;
            if (action == acceptErrorAction::retryAfterPause) {
                retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                     : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
                logf("http: Accept error: %s; retrying in %s", errorText(ec), retryDelay);
                asio::steady_timer pause(srv->acceptor.get_executor(), retryDelay);
                co_await pause.async_wait(useTuple);
                continue;
            }
            logLine(errorText(ec));
            co_return;
        }
        retryDelay = std::chrono::milliseconds(0);
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        platform::prepareAcceptedSocket(static_cast<std::intptr_t>(socket.native_handle()));
        auto c = std::make_shared<connection>(std::move(socket), srv.get());
        {
            std::lock_guard lock(srv->mu);
            if (srv->shuttingDown) continue;
            srv->connections.insert(c);
        }
        asio::co_spawn(c->socket.get_executor(), session(srv, c), asio::detached);
    }
}

} // namespace

acceptErrorAction classifyAcceptError(const error_code& ec) {
    // Errors of the listening socket itself end serving.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
        ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported)
        return acceptErrorAction::endServing;
    // A connection its client reset or abandoned before it was taken. The
    // failed accept took it off the queue; the next one is taken at once,
    // since a storm of them would otherwise leave the queue draining at the
    // pace of the pause. Wine reports these as "not connected", "unexpected
    // network error" (59) or "network name deleted" (64).
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::not_connected || ec == asio::error::connection_refused ||
        (ec.category() == boost::system::system_category() && (ec.value() == 59 || ec.value() == 64)))
        return acceptErrorAction::retryAtOnce;
    // Anything else (no descriptors, no memory, no buffer space, and what a
    // system may report that is not listed here) may pass: pause, then retry.
    return acceptErrorAction::retryAfterPause;
}

// ---- exchange ----

std::string exchange::origin() const {
    const auto it = req.find(http::field::origin);
    return it == req.end() ? std::string() : std::string(it->value());
}

std::string exchange::method() const { return std::string(req.method_string()); }

void exchange::closeConnection() { conn->closeAfter = true; }

std::uint16_t exchange::localPort() const {
    error_code ec;
    const auto endpoint = conn->socket.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::any_io_executor exchange::executor() const { return conn->socket.get_executor(); }

asio::awaitable<void> exchange::send(std::string_view body) {
    answered = true;
    prepareConnectionHeaders(*this);
    const bool allowed = bodyAllowed(res.result_int());
    if (allowed) res.set(http::field::content_length, std::to_string(body.size()));
    else res.erase(http::field::content_length);
    const std::string head = serializeHead(res);
    if (!allowed || isHead(*this) || body.empty()) {
        co_await writeAll(*conn, asio::buffer(head));
    } else {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.data(), body.size())};
        co_await writeAll(*conn, parts);
    }
}

asio::awaitable<void> exchange::sendError(http::status status, std::string_view message) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.erase(http::field::content_length);
    std::string body(message);
    body.push_back('\n');
    co_await send(body);
}

asio::awaitable<bool> exchange::sendHead(std::int64_t length) {
    answered = true;
    prepareConnectionHeaders(*this);
    res.set(http::field::content_length, std::to_string(length));
    const std::string head = serializeHead(res);
    co_return co_await writeAll(*conn, asio::buffer(head));
}

asio::awaitable<bool> exchange::writeBody(std::string_view bytes) {
    if (isHead(*this)) co_return true;
    if (bytes.empty()) co_return !conn->gone;
    co_return co_await writeAll(*conn, asio::buffer(bytes.data(), bytes.size()));
}

asio::awaitable<bool> exchange::startStream() {
    answered = true;
    conn->streaming = true;
    prepareConnectionHeaders(*this);
    res.erase(http::field::content_length);
    if (req.version() >= 11) {
        // A HEAD answer names the coding the body would have, and has none.
        conn->chunked = !isHead(*this);
        res.set(http::field::transfer_encoding, "chunked");
    } else {
        conn->closeAfter = true;
    }
    const std::string head = serializeHead(res);
    co_return co_await writeAll(*conn, asio::buffer(head));
}

asio::awaitable<bool> exchange::writeChunk(std::string_view bytes) {
    if (bytes.empty() || isHead(*this)) co_return !conn->gone; // an empty chunk would end the body
    if (!conn->chunked) co_return co_await writeAll(*conn, asio::buffer(bytes.data(), bytes.size()));
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    static constexpr std::string_view crlf = "\r\n";
    const std::array<asio::const_buffer, 3> parts{asio::buffer(size, static_cast<std::size_t>(n)),
                                                  asio::buffer(bytes.data(), bytes.size()), asio::buffer(crlf)};
    co_return co_await writeAll(*conn, parts);
}

asio::awaitable<bool> exchange::waitUnlessGone(asio::steady_timer& timer) {
    if (conn->gone) co_return false;
    if (!conn->watching) {
        conn->watching = true;
        asio::co_spawn(conn->socket.get_executor(), watchForClose(conn), asio::detached);
    }
    conn->waitingTimer = &timer;
    auto [ec] = co_await timer.async_wait(useTuple);
    (void)ec;
    conn->waitingTimer = nullptr;
    co_return !conn->gone;
}

// ---- server ----

std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
    // Lexical clean with a rooted path: "." and ".." resolved, "//" collapsed.
    std::vector<std::string_view> parts;
    std::string_view rest(withRoot);
    for (std::size_t i = 0; i < rest.size();) {
        while (i < rest.size() && rest[i] == '/') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != '/') ++j;
        const auto elem = rest.substr(i, j - i);
        i = j;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) out = "/";
    // A trailing slash stays: "/norv/handshake/" is a path of its own.
    if (withRoot.back() == '/' && out != "/") out += '/';
    return out;
}

std::shared_ptr<httpServer> makeServer(std::string host, std::uint16_t port, routeTable routes) {
    return std::make_shared<httpServer>(std::move(host), port, std::move(routes));
}

fault bindServer(httpServer& srv) {
    const std::string address = srv.host + ":" + std::to_string(srv.port);
    const auto fail = [&](std::string_view op, const error_code& ec) {
        error_code ignored;
        srv.acceptor.close(ignored);
        return errorf("listen tcp %s: %s: %s", address, op, errorText(ec));
    };
    error_code ec;
    const auto ip = asio::ip::make_address(srv.host, ec);
    if (ec) return fail("address", ec);
    const tcp::endpoint endpoint(ip, srv.port);
    srv.acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
    platform::prepareListenSocket(static_cast<std::intptr_t>(srv.acceptor.native_handle()));
    srv.acceptor.bind(endpoint, ec);
    srv.addressInUse = ec == asio::error::address_in_use;
    if (ec) return fail("bind", ec);
    // With address reuse (Linux), two programs starting together can both
    // bind while neither listens yet; the one that listens second is told
    // here that the address is in use.
    srv.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    srv.addressInUse = ec == asio::error::address_in_use;
    if (ec) return fail("listen", ec);
    srv.port = srv.acceptor.local_endpoint(ec).port();
    return std::nullopt;
}

bool bindFoundAddressInUse(const httpServer& srv) { return srv.addressInUse; }

std::uint16_t boundPort(const httpServer& srv) { return srv.port; }

void startServing(httpServer& srv) {
    logf("listening on http://127.0.0.1:%s (loopback only - not reachable off this machine)", "47821");
    srv.checkOwners = systemNamesConnectionOwners();
    if (!srv.checkOwners)
        logLine("this system does not tell which user owns a connection - serving without checking that "
                "connections come from this user");
    std::shared_ptr<httpServer> self(std::shared_ptr<httpServer>{}, &srv); // the server lives until the process ends
    asio::co_spawn(srv.acceptor.get_executor(), acceptLoop(self), asio::detached);
    for (const auto& context : srv.contexts) {
        // Each loop runs until the process ends, also while it has no connection.
        std::thread([&ioc = *context] {
            auto work = asio::make_work_guard(ioc);
            ioc.run();
        }).detach();
    }
}

void gracefulShutdown(httpServer& srv) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::shared_ptr<connection>> open;
    {
        std::lock_guard lock(srv.mu);
        srv.shuttingDown = true;
        open.assign(srv.connections.begin(), srv.connections.end());
    }
    asio::post(srv.acceptor.get_executor(), [&srv] {
        error_code ignored;
        srv.acceptor.close(ignored);
    });
    // Whether a connection is idle is decided on its own loop: one still
    // waiting for the first byte of a request has its wait cancelled and
    // closes; one whose request has begun is answered (with "Connection:
    // close") and closes after that.
    for (const auto& c : open) {
        asio::post(c->socket.get_executor(), [c] {
            if (!c->awaitingRequest) return;
            error_code ignored;
            c->socket.cancel(ignored);
        });
    }
    std::unique_lock lock(srv.mu);
    srv.changed.wait_until(lock, deadline, [&] { return srv.connections.empty(); });
}

} // namespace halvoren
