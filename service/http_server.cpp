// The HTTP/1.1 server on Boost.Beast and Asio coroutines: the listener, the
// life of each connection from accept to close, and the shutdown. Each
// connection is a coroutine on one of the network loops, each run by one
// thread; a request read whole goes to `dispatch` as an `exchange` whose
// answer goes out through the connection's writer.
#include "service/http_server.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "platform/sockets.hpp"
#include "service/dispatch.hpp"
#include "service/peers.hpp"
#include "service/use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <tuple>

namespace halvoren {

using tcp = asio::ip::tcp;
using boost::system::error_code;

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

// One client connection. Everything here is used on the connection's own
// loop only, which one thread runs, so nothing here needs a lock.
struct connection : std::enable_shared_from_this<connection> {
    connection(tcp::socket s, const tcp::endpoint& p) : socket(std::move(s)), peer(p) {}
    tcp::socket socket;
    const tcp::endpoint peer; // the other end, as accept reported it
    bool awaitingRequest = false; // waiting for the first byte of the next request
    bool gone = false;            // the client closed or dropped the connection
    bool watching = false;        // a read is pending to notice the client going
    asio::steady_timer* waitingTimer = nullptr; // a stream's wait, ended when the client goes
    responseWriter writer;        // answers go out through it; see makeWriter
};

struct httpServer {
    httpServer(runtime& t, std::string h, std::uint16_t p, routeTable r)
        : threads(t), host(std::move(h)), port(p), routes(std::move(r)), acceptor(t.networkLoop(0)) {}

    runtime& threads;
    std::string host;
    std::uint16_t port;
    routeTable routes;
    std::size_t nextLoop = 0; // used by the accepting task only, where there is one
    tcp::acceptor acceptor;
    // Where the system lets several loops watch the listening socket, each
    // other loop takes connections from it too (an acceptor over a second
    // handle of it), and a connection stays on the loop that accepted it:
    // no hop between threads. Elsewhere `acceptor` alone hands connections
    // to the loops in turn.
    std::vector<std::unique_ptr<tcp::acceptor>> sharedAcceptors;
    tcp::endpoint local; // the listener's address and port: every connection's own end

    std::mutex mu;
    std::set<std::shared_ptr<connection>> connections;
    // Shutdowns waiting for the last connection to close: each is woken
    // on its own executor by cancelling its timer there.
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::steady_timer>>> drainWaiters;
    // Set under `mu`; connections read it without the lock as an answer goes out.
    std::atomic<bool> shuttingDown = false;
    bool addressInUse = false; // the last bind or listen failed because another socket holds the address

    // Whether each connection's owner is checked; set before serving begins,
    // and false only where the system names no owners at all (Wine).
    bool checkOwners = true;
    refusalLog refusals;
};

namespace {

// The answer to a request that cannot be read or framed, in the one form of
// error answers; the connection closes after it.
asio::awaitable<void> answerBadRequest(connection& c) {
    answer bad(c.writer, {.keepAlive = false});
    co_await bad.sendError(http::status::bad_request, "400 Bad Request");
}

// The client is gone: a stream waiting on its timer stops waiting.
void markGone(connection& c) {
    c.gone = true;
    if (c.waitingTimer != nullptr) c.waitingTimer->cancel();
}

// Writes all of `buffers`. Where the system allows, what the socket takes
// at once is written here and now (the socket is non-blocking from its
// accept), and only the rest, if any, is left to an asynchronous write.
// Almost every answer fits the socket's send buffer, and then costs no turn
// of the event loop. False, and the connection marked gone, when the client
// is gone already or a write fails. The last bytes of a connection are held
// back to leave with its end, where the system can (see
// platform::lastWriteFlags).
asio::awaitable<bool> writeBuffers(connection& c, const bufferList& buffers, bool last) {
    if (c.gone) co_return false;
    error_code ec = asio::error::would_block;
    std::size_t written = 0;
    if (platform::writeAnswersAtOnce) {
        written = c.socket.send(buffers, last ? platform::lastWriteFlags : 0, ec);
        if (!ec && written < asio::buffer_size(buffers)) ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block) {
        boost::beast::buffers_suffix<bufferList> rest(buffers);
        rest.consume(written);
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(c.socket, rest, useTuple);
    }
    if (ec) markGone(c);
    co_return !ec;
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

asio::awaitable<bool> waitUnlessGone(connection& c, asio::steady_timer& timer) {
    if (c.gone) co_return false;
    if (!c.watching) {
        c.watching = true;
        asio::co_spawn(c.socket.get_executor(), watchForClose(c.shared_from_this()), asio::detached);
    }
    c.waitingTimer = &timer;
    auto [ec] = co_await timer.async_wait(useTuple);
    (void)ec;
    c.waitingTimer = nullptr;
    co_return !c.gone;
}

// The writer over the connection. It refers to the connection, which
// outlives every answer on it.
void makeWriter(connection& c, const httpServer& srv) {
    connection* self = &c;
    c.writer.write = [self](const bufferList& buffers, bool last) { return writeBuffers(*self, buffers, last); };
    c.writer.waitUnlessGone = [self](asio::steady_timer& timer) { return waitUnlessGone(*self, timer); };
    c.writer.gone = [self] { return self->gone; };
    c.writer.executor = c.socket.get_executor();
    c.writer.localPort = srv.port;
    c.writer.serverClosing = &srv.shuttingDown;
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

// Reads the head of the request that has begun in `buffer`. A head that is
// whole in the buffer already (the usual case: the first read brought all of
// the request) is parsed here; an asynchronous read would complete at once and
// still cost a turn of the event loop.
asio::awaitable<error_code> readHead(connection& c, boost::beast::flat_buffer& buffer,
                                     http::request_parser<http::string_body>& parser) {
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await http::async_read_header(c.socket, buffer, parser, useTuple);
    }
    co_return ec;
}

// True when the program at the other end of the connection is this user's.
// Anyone else's connection is refused before a byte of it is read; the log
// says so, a line per other user and minute.
bool admitted(httpServer& srv, const connection& c) {
    if (!srv.checkOwners) return true;
    const platform::socketOwner owner = ownerOfPeer(srv.local, c.peer);
    if (owner.kind == platform::ownerKind::thisUser) return true;
    if (const auto line = srv.refusals.lineFor(owner)) logLine(*line);
    return false;
}

// `admitted` on the pool, where a lookup takes long (see
// platform::ownerLookupsTakeLong): the network thread goes on with other
// connections meanwhile.
asio::awaitable<bool> admittedOnPool(std::shared_ptr<httpServer> srv, std::shared_ptr<connection> c) {
    // Made before it is awaited (see "co_await temporaries" in service/blocking.hpp).
    auto checking = blockingCall(srv->threads.pool().forFile(""), [srv, c] { return admitted(*srv, *c); });
    co_return co_await std::move(checking);
}

asio::awaitable<void> session(std::shared_ptr<httpServer> srv, std::shared_ptr<connection> c) {
    boost::beast::flat_buffer buffer(readBufferLimit);
    bool serve = false;
    if (srv->checkOwners && platform::ownerLookupsTakeLong) serve = co_await admittedOnPool(srv, c);
    else serve = admitted(*srv, *c);
    while (serve) {
        {
            // Between requests the connection is idle: after the shutdown it
            // closes here unless a request has begun to arrive, and the
            // shutdown cancels a wait for the next request that is pending.
            // No lock: the shutdown's cancel reaches this connection on its
            // own loop, so not before the wait below has begun.
            error_code e;
            if (srv->shuttingDown && buffer.size() == 0 && (c->socket.available(e) == 0 || e)) break;
        }
        if (!co_await awaitRequest(*c, buffer)) break;
        http::request_parser<http::string_body> parser;
        parser.header_limit(requestHeadLimit);
        parser.body_limit(requestBodyLimit);
        error_code ec = co_await readHead(*c, buffer, parser);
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
        if (ec || badFraming) {
            if (badFraming || (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message)) {
                // A request we cannot read gets one plain answer, then the
                // connection closes.
                co_await answerBadRequest(*c);
            }
            break;
        }
        exchange ex(parser.get(), c->writer);
        co_await dispatch(srv->routes, ex);
        if (ex.streaming()) co_await ex.endStream();
        if (c->gone || ex.closesConnection() || ex.streaming()) break;
    }
    // Closing sends what the answer left unsent and then the end of the
    // stream, as a shutdown of the sending side would first.
    error_code ignored;
    c->socket.close(ignored);
    std::lock_guard lock(srv->mu);
    srv->connections.erase(c);
    if (srv->shuttingDown && srv->connections.empty()) {
        for (const auto& waiter : srv->drainWaiters)
            asio::post(waiter.first, [timer = waiter.second] { timer->cancel(); });
        srv->drainWaiters.clear();
    }
}

// Takes connections from `acceptor`: onto its own loop where the listening
// socket is shared between loops, else onto each loop in turn.
asio::awaitable<void> acceptLoop(std::shared_ptr<httpServer> srv, tcp::acceptor& acceptor) {
    std::chrono::milliseconds retryDelay{0};
    const bool keepOnOwnLoop = !srv->sharedAcceptors.empty();
    for (;;) {
        tcp::socket socket(keepOnOwnLoop ? acceptor.get_executor()
                                         : srv->threads.networkLoop(srv->nextLoop++).get_executor());
        tcp::endpoint peer;
        auto [ec] = co_await acceptor.async_accept(socket, peer, useTuple);
        if (ec) {
            {
                std::lock_guard lock(srv->mu);
                if (srv->shuttingDown) co_return; // the end of serving: quietly
            }
            const acceptErrorAction action =
                acceptor.is_open() ? classifyAcceptError(ec) : acceptErrorAction::endServing;
            if (action == acceptErrorAction::retryAtOnce) continue;
            if (action == acceptErrorAction::retryAfterPause) {
                retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                     : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
                logf("http: Accept error: %s; retrying in %s", errorText(ec), retryDelay);
                asio::steady_timer pause(acceptor.get_executor(), retryDelay);
                co_await pause.async_wait(useTuple);
                continue;
            }
            logLine(errorText(ec));
            co_return;
        }
        retryDelay = std::chrono::milliseconds(0);
        error_code ignored;
        if (platform::writeAnswersAtOnce) socket.non_blocking(true, ignored); // see writeBuffers
        platform::prepareAcceptedSocket(static_cast<std::intptr_t>(socket.native_handle()));
        auto c = std::make_shared<connection>(std::move(socket), peer);
        makeWriter(*c, *srv);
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

std::shared_ptr<httpServer> makeServer(runtime& threads, std::string host, std::uint16_t port, routeTable routes) {
    return std::make_shared<httpServer>(threads, std::move(host), port, std::move(routes));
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
    srv.local = srv.acceptor.local_endpoint(ec);
    srv.port = srv.local.port();
    for (std::size_t i = 1; i < srv.threads.networkLoops(); ++i) {
        const std::intptr_t shared = platform::shareListenSocket(static_cast<std::intptr_t>(srv.acceptor.native_handle()));
        if (shared < 0) break;
        auto other = std::make_unique<tcp::acceptor>(srv.threads.networkLoop(i));
        other->assign(endpoint.protocol(), static_cast<tcp::acceptor::native_handle_type>(shared), ec);
        if (ec) break; // the loop that has the socket takes every connection
        srv.sharedAcceptors.push_back(std::move(other));
    }
    return std::nullopt;
}

bool bindFoundAddressInUse(const httpServer& srv) { return srv.addressInUse; }

std::uint16_t boundPort(const httpServer& srv) { return srv.port; }

void startServing(const std::shared_ptr<httpServer>& srv) {
    logf("listening on http://%s:%d (loopback only - not reachable off this machine)", srv->host, srv->port);
    // Whether owners are checked follows from what the system is, never
    // from a test: another user can make any test fail (by holding every
    // ephemeral port, say). The self-test only tells a failing lookup early.
    srv->checkOwners = platform::systemNamesOwners();
    if (!srv->checkOwners)
        logLine("this system does not tell which user owns a connection - serving without checking that "
                "connections come from this user");
    else if (!systemNamesConnectionOwners())
        logLine("the test of connection owners failed at start - every connection whose owner this system "
                "cannot name is refused");
    asio::co_spawn(srv->acceptor.get_executor(), acceptLoop(srv, srv->acceptor), asio::detached);
    for (const auto& other : srv->sharedAcceptors)
        asio::co_spawn(other->get_executor(), acceptLoop(srv, *other), asio::detached);
}

asio::awaitable<void> gracefulShutdown(std::shared_ptr<httpServer> srv) {
    const auto executor = co_await asio::this_coro::executor;
    auto drained = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(2));
    std::vector<std::shared_ptr<connection>> open;
    {
        std::lock_guard lock(srv->mu);
        srv->shuttingDown = true;
        open.assign(srv->connections.begin(), srv->connections.end());
        if (!open.empty()) srv->drainWaiters.emplace_back(executor, drained);
    }
    asio::post(srv->acceptor.get_executor(), [srv] {
        error_code ignored;
        srv->acceptor.close(ignored);
    });
    for (const auto& other : srv->sharedAcceptors) {
        asio::post(other->get_executor(), [srv, a = other.get()] {
            error_code ignored;
            a->close(ignored);
        });
    }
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
    if (open.empty()) co_return;
    // Ends when the last connection closes (the timer is cancelled) or at the deadline.
    auto [ec] = co_await drained->async_wait(useTuple);
    (void)ec;
    std::lock_guard lock(srv->mu);
    std::erase_if(srv->drainWaiters, [&](const auto& w) { return w.second == drained; });
}

} // namespace halvoren
