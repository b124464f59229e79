// The HTTP/1.1 server on Boost.Beast and Asio coroutines: the listener, the
// life of each connection from accept to close, and the shutdown. Each
// connection is a coroutine on one of the network loops, each run by one
// thread: it starts on the listener's loop, and moves once to another if it
// stays open after its first answer (see `settle`). A request read whole
// goes to `dispatch` as an `exchange` whose answer goes out through the
// connection's writer.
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
// loop only, which one thread runs, so nothing here needs a lock. A
// connection that moves to another loop (see `settle`) is handed over
// between requests, with nothing pending on it.
struct connection : std::enable_shared_from_this<connection> {
    connection(tcp::socket s, const tcp::endpoint& p, std::size_t l) : socket(std::move(s)), peer(p), loop(l) {}
    tcp::socket socket;
    const tcp::endpoint peer; // the other end, as accept reported it
    std::size_t loop;             // the index of the loop it is on
    bool settled = false;         // kept alive past its first answer, on the loop it stays on
    boost::beast::flat_buffer buffer{readBufferLimit}; // what has been read and not yet parsed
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
    std::size_t nextLoop = 0; // used by acceptLoop only
    tcp::acceptor acceptor;   // on the first loop
    tcp::endpoint local; // the listener's address and port: every connection's own end

    std::mutex mu;
    std::set<std::shared_ptr<connection>> connections;
    // The settled connections on each loop (see connection::settled).
    std::vector<std::size_t> settledOn = std::vector<std::size_t>(threads.networkLoops());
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

// Moves a connection that has just been kept alive past its first answer to
// the loop with the fewest such connections, where that is another loop. A
// connection starts on the loop that accepted it, and most close after one
// answer there: a second loop would only add its waking up to each. Those
// that stay for more requests are spread over the loops instead, once each.
// True when the connection has moved and its requests go on there; false
// when it stays (or failed to move and is gone).
bool settle(const std::shared_ptr<httpServer>& srv, const std::shared_ptr<connection>& c);

// Reads the request that has begun in the connection's buffer and answers
// it. True when the connection stays open for another request.
asio::awaitable<bool> answerRequest(const std::shared_ptr<httpServer>& srv, connection& c) {
    auto& buffer = c.buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestHeadLimit);
    parser.body_limit(requestBodyLimit);
    error_code ec = co_await readHead(c, buffer, parser);
    bool badFraming = false;
    if (!ec) {
        // A body whose last coding is not chunked has no length the server
        // can find: RFC 9112 section 6.1 makes that a 400 and the end of
        // the connection, rather than reading the body as the next request.
        badFraming = parser.get().find(http::field::transfer_encoding) != parser.get().end() && !parser.chunked();
        if (!badFraming && !parser.is_done()) {
            auto [bodyEc, bodyN] = co_await http::async_read(c.socket, buffer, parser, useTuple);
            ec = bodyEc;
            (void)bodyN;
        }
    }
    if (ec || badFraming) {
        if (badFraming || (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message)) {
            // A request we cannot read gets one plain answer, then the
            // connection closes.
            co_await answerBadRequest(c);
        }
        co_return false;
    }
    exchange ex(parser.get(), c.writer);
    co_await dispatch(srv->routes, ex);
    if (ex.streaming()) co_await ex.endStream();
    co_return !(c.gone || ex.closesConnection() || ex.streaming());
}

// Serves the requests of an admitted connection until it closes, or moves
// to another loop (true).
asio::awaitable<bool> serveRequests(std::shared_ptr<httpServer> srv, std::shared_ptr<connection> c) {
    auto& buffer = c->buffer;
    for (;;) {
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
        auto answering = answerRequest(srv, *c); // see "co_await temporaries" in service/blocking.hpp
        if (!co_await std::move(answering)) break;
        if (!c->settled && settle(srv, c)) co_return true;
        if (c->gone) break;
    }
    co_return false;
}

// Closes a connection whose serving has ended.
void closeConnection(httpServer& srv, const std::shared_ptr<connection>& c) {
    // Closing sends what the answer left unsent and then the end of the
    // stream, as a shutdown of the sending side would first.
    error_code ignored;
    c->socket.close(ignored);
    std::lock_guard lock(srv.mu);
    srv.connections.erase(c);
    if (c->settled) --srv.settledOn[c->loop];
    if (srv.shuttingDown && srv.connections.empty()) {
        for (const auto& waiter : srv.drainWaiters)
            asio::post(waiter.first, [timer = waiter.second] { timer->cancel(); });
        srv.drainWaiters.clear();
    }
}

// A connection's life on one loop: from its accept, where its owner is
// checked first, or from its move to this loop (`moved`).
asio::awaitable<void> session(std::shared_ptr<httpServer> srv, std::shared_ptr<connection> c, bool moved) {
    bool serve = moved;
    if (!moved) {
        if (srv->checkOwners && platform::ownerLookupsTakeLong) serve = co_await admittedOnPool(srv, c);
        else serve = admitted(*srv, *c);
    }
    if (serve) {
        // Made before it is awaited (see "co_await temporaries" in service/blocking.hpp).
        auto serving = serveRequests(srv, c);
        if (co_await std::move(serving)) co_return;
    }
    closeConnection(*srv, c);
}

#if !defined(BOOST_ASIO_HAS_IOCP)
// Asio's record of how it holds a socket, which it keeps to itself.
struct socketFlags : tcp::socket {
    static auto& of(tcp::socket& s) { return (s.*&socketFlags::impl_).get_implementation().state_; }
};
#endif

// Gives a socket the program accepted itself (see platform::acceptConnection)
// to `socket`, whose loop then watches it. Asio takes a socket it is given
// for one that may have other handles, and so removes it from its loop's
// watch by a call of its own before closing it; and it would make it
// non-blocking by another call. Neither is needed: this is the socket's only
// handle, whose close ends the watch, and it is non-blocking from its accept.
// On failure the socket is closed.
error_code adoptConnection(tcp::socket& socket, const tcp::endpoint& local, std::intptr_t accepted) {
    error_code ec;
    socket.assign(local.protocol(), static_cast<tcp::socket::native_handle_type>(accepted), ec);
    if (ec) {
        platform::closeSocket(accepted);
        return ec;
    }
#if !defined(BOOST_ASIO_HAS_IOCP)
    namespace ops = asio::detail::socket_ops;
    auto& flags = socketFlags::of(socket);
    flags = static_cast<unsigned char>((flags & ~ops::possible_dup) | ops::non_blocking);
#else
    socket.non_blocking(true, ec);
#endif
    return ec;
}

bool settle(const std::shared_ptr<httpServer>& srv, const std::shared_ptr<connection>& c) {
    std::lock_guard lock(srv->mu);
    std::size_t target = c->loop;
    if (platform::socketsMoveBetweenLoops && !srv->shuttingDown) {
        for (std::size_t i = 0; i < srv->settledOn.size(); ++i)
            if (srv->settledOn[i] < srv->settledOn[target]) target = i;
    }
    const bool moves = target != c->loop;
    if (moves) {
        // The socket leaves this loop's watch and joins the other's. Nothing
        // waits on it: its answer is out and the next request not yet awaited.
        error_code ec;
        const auto native = c->socket.release(ec);
        tcp::socket there(srv->threads.networkLoop(target));
        if (ec || adoptConnection(there, srv->local, static_cast<std::intptr_t>(native))) {
            markGone(*c); // closes unsettled, so uncounted
            return false;
        }
        c->socket = std::move(there);
        c->writer.executor = c->socket.get_executor();
        c->loop = target;
    }
    c->settled = true;
    ++srv->settledOn[c->loop];
    if (moves) asio::co_spawn(c->socket.get_executor(), session(srv, c, true), asio::detached);
    return moves;
}

// What an accept that failed with `ec` leads to: true to take the next
// connection, false when serving ends here. Pauses first where the error may
// pass (no descriptors, say), longer each time until a connection is taken.
// `ofListener` false: the connection was taken but could not be served (its
// loop could not watch it); that never ends serving.
asio::awaitable<bool> goOnAfterAcceptError(httpServer& srv, tcp::acceptor& acceptor, const error_code& ec,
                                          std::chrono::milliseconds& retryDelay, bool ofListener = true) {
    {
        std::lock_guard lock(srv.mu);
        if (srv.shuttingDown) co_return false; // the end of serving: quietly
    }
    const acceptErrorAction action = !ofListener        ? acceptErrorAction::retryAfterPause
                                     : acceptor.is_open() ? classifyAcceptError(ec)
                                                          : acceptErrorAction::endServing;
    if (action == acceptErrorAction::retryAtOnce) co_return true;
    if (action == acceptErrorAction::retryAfterPause) {
        retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
        logf("http: Accept error: %s; retrying in %s", errorText(ec), retryDelay);
        asio::steady_timer pause(acceptor.get_executor(), retryDelay);
        co_await pause.async_wait(useTuple);
        co_return true;
    }
    logLine(errorText(ec));
    co_return false;
}

// Serves an accepted connection on its socket's loop, unless the shutdown
// has begun.
void startConnection(const std::shared_ptr<httpServer>& srv, tcp::socket socket, const tcp::endpoint& peer,
                     std::size_t loop) {
    auto c = std::make_shared<connection>(std::move(socket), peer, loop);
    makeWriter(*c, *srv);
    {
        std::lock_guard lock(srv->mu);
        if (srv->shuttingDown) return;
        srv->connections.insert(c);
    }
    asio::co_spawn(c->socket.get_executor(), session(srv, c, false), asio::detached);
}

// Takes connections onto each loop in turn, where they stay: for systems
// where a socket cannot move between loops.
asio::awaitable<void> acceptLoop(std::shared_ptr<httpServer> srv, tcp::acceptor& acceptor) {
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        const std::size_t loop = srv->nextLoop++ % srv->threads.networkLoops();
        tcp::socket socket(srv->threads.networkLoop(loop).get_executor());
        tcp::endpoint peer;
        auto [ec] = co_await acceptor.async_accept(socket, peer, useTuple);
        if (ec) {
            if (co_await goOnAfterAcceptError(*srv, acceptor, ec, retryDelay)) continue;
            co_return;
        }
        retryDelay = std::chrono::milliseconds(0);
        error_code ignored;
        if (platform::writeAnswersAtOnce) socket.non_blocking(true, ignored); // see writeBuffers
        platform::prepareAcceptedSocket(static_cast<std::intptr_t>(socket.native_handle()));
        startConnection(srv, std::move(socket), peer, loop);
    }
}

// Takes connections onto the listener's own loop, where they start (see
// `settle`). Each turn takes what waits, then waits for the listener to be
// readable again.
asio::awaitable<void> takeConnections(std::shared_ptr<httpServer> srv, tcp::acceptor& listener) {
    error_code ec;
    listener.non_blocking(true, ec);
    if (ec) { // its accepts would wait for a connection and stall the loop
        logf("http: %s; connections stay on the loop that accepts them", errorText(ec));
        auto accepting = acceptLoop(srv, listener); // see "co_await temporaries" in service/blocking.hpp
        co_await std::move(accepting);
        co_return;
    }
    std::chrono::milliseconds retryDelay{0};
    // A queue of many waiting connections is taken a few at a time, letting
    // the loop's other work run between.
    constexpr int takenPerTurn = 16;
    int taken = 0;
    for (;;) {
        tcp::endpoint peer;
        std::size_t length = peer.capacity();
        int err = 0;
        const std::intptr_t accepted =
            platform::acceptConnection(static_cast<std::intptr_t>(listener.native_handle()), peer.data(), length, err);
        if (accepted < 0) {
            ec = error_code(err, asio::error::get_system_category());
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                taken = 0;
                std::tie(ec) = co_await listener.async_wait(tcp::acceptor::wait_read, useTuple);
                if (!ec) continue;
            }
            if (co_await goOnAfterAcceptError(*srv, listener, ec, retryDelay)) continue;
            co_return;
        }
        peer.resize(length);
        tcp::socket socket(listener.get_executor());
        // A connection the loop cannot watch (the system's limit of watched
        // sockets, no memory) is closed, and told as a failed accept.
        if (const error_code adoptEc = adoptConnection(socket, srv->local, accepted)) {
            if (co_await goOnAfterAcceptError(*srv, listener, adoptEc, retryDelay, false)) continue;
            co_return;
        }
        retryDelay = std::chrono::milliseconds(0);
        startConnection(srv, std::move(socket), peer, 0);
        if (++taken == takenPerTurn) {
            taken = 0;
            co_await asio::post(listener.get_executor(), useTuple);
        }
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
    if (platform::socketsMoveBetweenLoops)
        asio::co_spawn(srv->acceptor.get_executor(), takeConnections(srv, srv->acceptor), asio::detached);
    else
        asio::co_spawn(srv->acceptor.get_executor(), acceptLoop(srv, srv->acceptor), asio::detached);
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
