// One client connection as the server and the exchange operations share it.
// Everything here is used on the connection's own event loop only, which one
// thread runs, so nothing here needs a lock.
#pragma once

#include "service/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>

namespace halvoren {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Whether answers are written at once on the non-blocking socket, leaving
// only what the socket does not take to an asynchronous write. That saves a
// turn of the event loop per answer where completions are posted to it
// (Linux). On Windows the socket's operations go through its completion
// port, and under Wine a companion that wrote this way sometimes never
// finished its answer to the shutdown; there every write is asynchronous.
#ifdef _WIN32
inline constexpr bool writeAtOnce = false;
#else
inline constexpr bool writeAtOnce = true;
#endif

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

} // namespace halvoren
