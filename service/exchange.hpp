// One HTTP request and the answer being built for it, as route handlers see
// them. Handlers set headers on `res` and answer through the operations here,
// which frame the bytes and hand them to a response writer: the connection's,
// or one in memory for tests. No handler sees a socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using httpRequest = http::request<http::string_body>;
using httpResponseHead = http::response<http::empty_body>;

// What one write sends: pieces of a head, a body, a chunk's framing. Room
// for a head of two dozen fields without an allocation.
using bufferList = boost::container::small_vector<asio::const_buffer, 24>;

// Where an answer's bytes go, and how the answer learns that its client left.
struct responseWriter {
    // Writes all of `buffers`; false once the client is gone (it was gone
    // already, or this write failed). `last`: the connection closes right
    // after these bytes, and the client sends nothing more (it asked for the
    // close), so they may leave together with the end of the stream. Where
    // unread bytes remain at the close, the system resets the connection and
    // drops what it still holds, so a close the server decides never says it.
    std::function<asio::awaitable<bool>(const bufferList& buffers, bool last)> write;
    // Waits until `timer` expires unless the client goes away first: true
    // when the timer fired, false when the client has gone.
    std::function<asio::awaitable<bool>(asio::steady_timer& timer)> waitUnlessGone;
    std::function<bool()> gone;
    asio::any_io_executor executor; // where the answer runs: its timers belong there
    std::uint16_t localPort = 0;    // the port the request arrived on
    // Set once the server shuts down: answers then close their connection.
    const std::atomic<bool>* serverClosing = nullptr;
    // Where each answer's head is written, kept from answer to answer so
    // that a connection's heads reuse one allocation. An answer's head has
    // gone out before the next answer begins.
    std::string headScratch;
};

// The request facts an answer's framing depends on.
struct answerFor {
    unsigned version = 11;  // the request's HTTP version, 10 or 11
    bool keepAlive = true;  // the request lets the connection stay open
    bool headOnly = false;  // a HEAD request: answers carry heads only
    // The client asked for the connection to end after this request, which
    // it sent whole: nothing more comes from it, and an answer in one write
    // may leave with the close.
    bool clientEnds = false;
};

// An answer: its head, and the operations that send it.
struct answer {
    answer(responseWriter& out, answerFor request);

    httpResponseHead res; // status and headers of the answer; set, never append
    const bool headOnly;

    // Whether the status line has gone out; whether the connection ends after
    // this answer; whether the answer is a stream without declared length.
    bool answered() const { return answered_; }
    bool closesConnection() const { return closeAfter_; }
    bool streaming() const { return streaming_; }

    asio::any_io_executor executor() const { return out_.executor; }
    std::uint16_t localPort() const { return out_.localPort; }

    // Ends the connection after this answer (for an answer cut short).
    void closeConnection() { closeAfter_ = true; }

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
    // while the client is there. endStream writes the last chunk; the
    // connection code calls it once the handler has returned.
    asio::awaitable<bool> startStream();
    asio::awaitable<bool> writeChunk(std::string_view bytes);
    asio::awaitable<void> endStream();

    // Waits until `timer` expires, unless the client goes away first: true
    // when the timer fired, false when the client has gone (its connection
    // reported its end or an error, or a write failed).
    asio::awaitable<bool> waitUnlessGone(asio::steady_timer& timer) { return out_.waitUnlessGone(timer); }

private:
    void finishHead();
    void stampDate();
    asio::awaitable<bool> writeHead();

    responseWriter& out_;
    const answerFor request_;
    bool answered_ = false;
    bool closeAfter_ = false;
    bool streaming_ = false;
    bool chunked_ = false;
};

// A request and its answer, as a route handler gets them.
struct exchange : answer {
    exchange(const httpRequest& request, responseWriter& out);

    const httpRequest& req;
    std::string path;  // the decoded request path, without the query
    std::string query; // the raw text after '?', or ""

    // The request's first "Origin" value, or "". It lives as long as `req`.
    std::string_view origin() const { return origin_; }
    std::string method() const;

private:
    std::string_view origin_;
};

using handler = std::function<asio::awaitable<void>(exchange&)>;

struct route {
    std::string path;
    handler serve;
};

using routeTable = std::vector<route>;

} // namespace halvoren
