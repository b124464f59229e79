// One client connection as the server and the exchange operations share it.
// Everything here is used on the connection's own event loop only, which one
// thread runs, so nothing here needs a lock.
#pragma once

#include "service/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <tuple>

namespace halvoren {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

struct connection {
    connection(asio::ip::tcp::socket s, const std::atomic<bool>& closing)
        : socket(std::move(s)), serverClosing(closing) {}
    asio::ip::tcp::socket socket;
    // Set once the server shuts down: answers then close their connection.
    const std::atomic<bool>& serverClosing;
    bool awaitingRequest = false; // waiting for the first byte of the next request
    bool gone = false;            // the client closed or dropped the connection
    bool watching = false;        // a read is pending to notice the client going
    bool closeAfter = false;      // no further request on this connection
    bool streaming = false;       // a response without declared length is going out
    bool chunked = false;         // ... and its body goes out in chunks
    asio::steady_timer* waitingTimer = nullptr;
};

// The client is gone: a stream waiting on its timer stops waiting.
inline void markGone(connection& c) {
    c.gone = true;
    if (c.waitingTimer != nullptr) c.waitingTimer->cancel();
}

// The writes of answers. Each writes first what the socket takes at once,
// here and now (the socket is non-blocking from its accept), and leaves only
// the rest, if any, to an asynchronous write. Almost every answer fits the
// socket's send buffer, and then costs no turn of the event loop for the
// completion of a write. False, and the connection marked gone, when the
// client is gone already or a write fails.

// Writes all of `buffers`.
template <class Buffers>
asio::awaitable<bool> writeBuffers(connection& c, const Buffers& buffers) {
    if (c.gone) co_return false;
    boost::system::error_code ec;
    const std::size_t written = asio::write(c.socket, buffers, ec);
    if (ec == asio::error::would_block) {
        boost::beast::buffers_suffix<Buffers> rest(buffers);
        rest.consume(written);
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(c.socket, rest, useTuple);
    }
    if (ec) markGone(c);
    co_return !ec;
}

// Writes what `serializer` holds: the head alone, or the whole message.
enum class messagePart { head, whole };
template <class Serializer>
asio::awaitable<bool> writeMessage(connection& c, Serializer& serializer, messagePart part) {
    if (c.gone) co_return false;
    boost::system::error_code ec;
    if (part == messagePart::head) http::write_header(c.socket, serializer, ec);
    else http::write(c.socket, serializer, ec);
    if (ec == asio::error::would_block) {
        std::size_t n = 0;
        if (part == messagePart::head)
            std::tie(ec, n) = co_await http::async_write_header(c.socket, serializer, useTuple);
        else
            std::tie(ec, n) = co_await http::async_write(c.socket, serializer, useTuple);
    }
    if (ec) markGone(c);
    co_return !ec;
}

} // namespace halvoren
