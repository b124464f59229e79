// One HTTP request and the answer being built for it, as route handlers see
// them. Handlers set headers on `res` and answer through the operations here;
// the connection code owns the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using httpRequest = http::request<http::string_body>;
using httpResponseHead = http::response<http::empty_body>;

struct connection; // the server's per-connection state

struct exchange {
    exchange(const httpRequest& request, std::shared_ptr<connection> c);

    const httpRequest& req;
    httpResponseHead res;  // status and headers of the answer; set, never append
    std::string path;      // the decoded request path, without the query
    std::string query;     // the raw text after '?', or ""
    std::shared_ptr<connection> conn;
    bool answered = false; // set once the status line has gone out
    const bool headOnly;   // a HEAD request: answers carry heads only

    // The request's first "Origin" value, or "".
    std::string origin() const;
    std::string method() const;
    std::uint16_t localPort() const; // the port the request arrived on
    asio::any_io_executor executor() const;

    // Ends the connection after this answer (for an answer cut short).
    void closeConnection();

    // Sends `res` with `body` and a Content-Length (no body for HEAD, 204, 304).
    asio::awaitable<void> send(std::string_view body = {});

    // The one form of error answers: the status, a plain-text type, nosniff,
    // no earlier Content-Length, and the message followed by a line feed.
    asio::awaitable<void> sendError(http::status status, std::string_view message);

    // Sends `res` with Content-Length `length` and no body yet. True when the
    // body is to follow through writeBody; false for HEAD, which has none,
    // and when the client is gone.
    asio::awaitable<bool> sendHead(std::int64_t length);
    asio::awaitable<bool> writeBody(std::string_view bytes);

    // Streams without a declared length: the header with chunked coding
    // (HTTP/1.0: no coding, and the connection closes at the end), then each
    // writeChunk goes out at once (for HEAD, nothing does). Both are true
    // while the client is there. endStream writes the last chunk.
    asio::awaitable<bool> startStream();
    asio::awaitable<bool> writeChunk(std::string_view bytes);
    asio::awaitable<void> endStream();

    // Waits until `timer` expires, unless the client goes away first: true
    // when the timer fired, false when the client has gone (its connection
    // reported its end or an error, or a write failed).
    asio::awaitable<bool> waitUnlessGone(asio::steady_timer& timer);

private:
    void finishHead();
    void stampDate();
    asio::awaitable<bool> writeHead();
};

using handler = std::function<asio::awaitable<void>(exchange&)>;

struct route {
    std::string path;
    handler serve;
};

using routeTable = std::vector<route>;

} // namespace halvoren
