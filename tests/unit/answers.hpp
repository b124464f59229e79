// The real routes and handlers, run without a socket: a request in raw bytes
// goes through the router on a loop of the test's own, and its answer is
// written to memory, where the test reads it back with Beast's parser.
#pragma once

#include "service/blocking.hpp"
#include "service/dispatch.hpp"
#include "service/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace answers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The client end in memory: what it received, and when it leaves.
struct memoryClient {
    std::string received;
    int writes = 0;
    std::vector<int> lastWrites; // the writes (counted from 1) after which nothing more was to go out
    int ticks = 0;
    bool gone = false;
    int goneBeforeWrite = -1; // the client leaves before write number N (from 0); -1: never
    int goneAfterTicks = -1;  // a stream's wait: the client leaves after N ticks; -1: never
    // Runs before write number N goes out; for a file changed while it is sent.
    std::function<void(int write)> beforeWrite;
    // Runs at each tick of a stream (1, 2, ...), before the stream looks at
    // its file. A stream's wait ends at once here: ticks cost no time.
    std::function<void(int tick)> beforeTick;

    halvoren::responseWriter writerOn(asio::any_io_executor executor, std::uint16_t port = 47821) {
        halvoren::responseWriter w;
        w.write = [this](const halvoren::bufferList& buffers, bool last) -> asio::awaitable<bool> {
            if (!gone && writes == goneBeforeWrite) gone = true;
            if (gone) co_return false;
            if (beforeWrite) beforeWrite(writes);
            ++writes;
            if (last) lastWrites.push_back(writes);
            for (const auto& b : buffers) received.append(static_cast<const char*>(b.data()), b.size());
            co_return true;
        };
        w.waitUnlessGone = [this](asio::steady_timer&) -> asio::awaitable<bool> {
            if (gone) co_return false;
            if (goneAfterTicks >= 0 && ticks >= goneAfterTicks) {
                gone = true;
                co_return false;
            }
            ++ticks;
            if (beforeTick) beforeTick(ticks);
            co_return true;
        };
        w.gone = [this] { return gone; };
        w.executor = std::move(executor);
        w.localPort = port;
        return w;
    }
};

// An answer as a client reads it.
struct readAnswer {
    unsigned status = 0;
    http::response<http::string_body> message; // chunks joined into the body
    bool complete = false;     // the whole answer as its framing promised
    bool closes = false;       // the connection ends after it
    std::string raw;
    std::string field(std::string_view name) const {
        const auto it = message.find(name);
        return it == message.end() ? std::string() : std::string(it->value());
    }
};

// Parses what `client` received; `head` for an answer to HEAD.
inline readAnswer parseAnswer(const std::string& raw, bool head) {
    readAnswer out;
    out.raw = raw;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < raw.size() && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec || n == 0) break;
        used += n;
    }
    if (!parser.is_done() && !ec && parser.is_header_done() && !parser.chunked() && !parser.content_length())
        parser.put_eof(ec); // a body that runs to the end of the connection
    out.complete = parser.is_done() && !ec;
    if (parser.is_header_done()) {
        out.message = parser.release();
        out.status = out.message.result_int();
    }
    return out;
}

// The routes and what they need, and a loop to run requests on. The loop is
// made first, so that it outlives the pool's join.
struct bench {
    asio::io_context ioc;
    halvoren::blockingPool pool;

    // Sends `raw` through `routes` as the server reads a request, and returns
    // the answer. The request's own bytes are parsed by Beast, as on a
    // connection.
    readAnswer ask(const halvoren::routeTable& routes, std::string_view raw, memoryClient& client) {
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        parser.put(asio::buffer(raw.data(), raw.size()), ec);
        EXPECT_FALSE(ec) << ec.message() << " in " << raw;
        EXPECT_TRUE(parser.is_done()) << raw;
        const halvoren::httpRequest req = parser.release();
        halvoren::responseWriter writer = client.writerOn(ioc.get_executor());
        bool closes = false;
        auto done = asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                halvoren::exchange ex(req, writer);
                co_await halvoren::dispatch(routes, ex);
                if (ex.streaming()) co_await ex.endStream();
                closes = ex.closesConnection() || ex.streaming();
            },
            asio::use_future);
        ioc.restart();
        ioc.run_for(std::chrono::seconds(20));
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no answer in time: " << raw;
        readAnswer out = parseAnswer(client.received, req.method() == http::verb::head);
        out.closes = closes;
        return out;
    }
};

} // namespace answers
