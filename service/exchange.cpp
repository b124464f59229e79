// How an answer goes out: the head through Beast's serializer, a body with a
// length after it, or a stream of chunks; and the wait of a stream that ends
// when its client goes.
#include "service/exchange.hpp"

#include "service/connection.hpp"
#include "service/ranges.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/container/small_vector.hpp>

#include <ctime>
#include <mutex>
#include <tuple>

namespace halvoren {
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

// What one write sends: pieces of a head, a body, a chunk's framing. Room
// for a head of two dozen fields without an allocation.
using bufferList = boost::container::small_vector<asio::const_buffer, 24>;

// The pieces of `buffers`. Where `buffers` holds bytes of its own (a chunk
// holds its size line), it must outlive the write of the list.
template <class Buffers>
bufferList listOf(const Buffers& buffers) {
    bufferList out;
    for (const asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) out.push_back(b);
    return out;
}

// The buffers of a response as Beast's serializer makes them: with a body
// that is one piece (span_body), its head and body; with the serializer
// split, its head alone. Either comes whole from one call. They point into
// the serializer and the message, which must outlive the write.
template <class Serializer>
bufferList serialized(Serializer& serializer) {
    bufferList out;
    boost::system::error_code ec;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) { out = listOf(buffers); });
    return out;
}

// Writes all of `buffers`. Where `writeAtOnce`, what the socket takes at once
// is written here and now (the socket is non-blocking from its accept), and
// only the rest, if any, is left to an asynchronous write. Almost every answer fits the
// socket's send buffer, and then costs no turn of the event loop. False,
// and the connection marked gone, when the client is gone already or a write
// fails.
asio::awaitable<bool> writeBuffers(connection& c, const bufferList& buffers) {
    if (c.gone) co_return false;
    boost::system::error_code ec = asio::error::would_block;
    std::size_t written = 0;
    if constexpr (writeAtOnce) written = asio::write(c.socket, buffers, ec);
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

} // namespace

exchange::exchange(const httpRequest& request, std::shared_ptr<connection> c)
    : req(request), conn(std::move(c)), headOnly(request.method() == http::verb::head) {
    res.version(11);
    res.result(http::status::ok);
}

std::string exchange::origin() const {
    const auto it = req.find(http::field::origin);
    return it == req.end() ? std::string() : std::string(it->value());
}

std::string exchange::method() const { return std::string(req.method_string()); }

void exchange::closeConnection() { conn->closeAfter = true; }

std::uint16_t exchange::localPort() const {
    boost::system::error_code ec;
    const auto endpoint = conn->socket.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::any_io_executor exchange::executor() const { return conn->socket.get_executor(); }

// Connection, unless the handler chose it, as the head is about to go out.
void exchange::finishHead() {
    answered = true;
    if (conn->serverClosing.load(std::memory_order_relaxed) || !req.keep_alive()) conn->closeAfter = true;
    if (res.find(http::field::connection) == res.end()) {
        if (conn->closeAfter) {
            res.keep_alive(false);
        } else if (req.version() < 11) {
            // An HTTP/1.0 client keeps the connection only when told so. The
            // answer is HTTP/1.1, for which Beast's keep_alive(true) writes
            // nothing, so the field is set here.
            res.set(http::field::connection, "keep-alive");
        }
    }
}

// The Date field, last of the head's fields unless the handler set it.
void exchange::stampDate() {
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDateNow());
}

asio::awaitable<void> exchange::send(std::string_view body) {
    finishHead();
    const bool allowed = bodyAllowed(res.result_int());
    if (allowed) res.content_length(body.size());
    else res.erase(http::field::content_length);
    if (!allowed || headOnly) body = {};
    stampDate();
    // The head and the body go out in one write. The message borrows the
    // head for it and gives it back after.
    http::response<http::span_body<const char>> message(std::move(res.base()),
                                                        boost::beast::span<const char>(body.data(), body.size()));
    http::response_serializer<http::span_body<const char>> serializer(message);
    const bufferList buffers = serialized(serializer); // named: see "co_await temporaries" in service/blocking.hpp
    co_await writeBuffers(*conn, buffers);
    res.base() = std::move(message.base());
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

asio::awaitable<bool> exchange::writeHead() {
    stampDate();
    http::response_serializer<http::empty_body> serializer(res);
    serializer.split(true);
    const bufferList buffers = serialized(serializer);
    co_return co_await writeBuffers(*conn, buffers);
}

asio::awaitable<bool> exchange::sendHead(std::int64_t length) {
    finishHead();
    res.content_length(static_cast<std::uint64_t>(length));
    co_return co_await writeHead() && !headOnly;
}

asio::awaitable<bool> exchange::writeBody(std::string_view bytes) {
    if (bytes.empty()) co_return !conn->gone;
    const bufferList buffers{asio::buffer(bytes)};
    co_return co_await writeBuffers(*conn, buffers);
}

asio::awaitable<bool> exchange::startStream() {
    finishHead();
    conn->streaming = true;
    res.erase(http::field::content_length);
    if (req.version() >= 11) {
        // A HEAD answer names the coding the body would have, and has none.
        conn->chunked = !headOnly;
        res.chunked(true);
    } else {
        conn->closeAfter = true;
    }
    co_return co_await writeHead();
}

asio::awaitable<bool> exchange::writeChunk(std::string_view bytes) {
    // An empty chunk would end the body; a HEAD answer has none, and its
    // stream goes on unwritten until the client leaves.
    if (bytes.empty() || headOnly) co_return !conn->gone;
    if (!conn->chunked) co_return co_await writeBody(bytes);
    // The chunk holds its size line: it must outlive the write.
    const auto chunk = http::make_chunk(asio::buffer(bytes));
    const bufferList buffers = listOf(chunk);
    co_return co_await writeBuffers(*conn, buffers);
}

asio::awaitable<void> exchange::endStream() {
    if (!conn->chunked) co_return;
    const auto last = http::make_chunk_last();
    const bufferList buffers = listOf(last);
    co_await writeBuffers(*conn, buffers);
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

} // namespace halvoren
