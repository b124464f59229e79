// How an answer goes out: the head through Beast's serializer, a body with a
// length after it, or a stream of chunks, each handed to the answer's writer.
#include "service/exchange.hpp"

#include "service/httpdate.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>

#include <ctime>
#include <mutex>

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

} // namespace

answer::answer(responseWriter& out, answerFor request) : headOnly(request.headOnly), out_(out), request_(request) {
    res.version(11);
    res.result(http::status::ok);
}

exchange::exchange(const httpRequest& request, responseWriter& out)
    : answer(out, {.version = request.version(),
                   .keepAlive = request.keep_alive(),
                   .headOnly = request.method() == http::verb::head}),
      req(request) {}

std::string exchange::origin() const {
    const auto it = req.find(http::field::origin);
    return it == req.end() ? std::string() : std::string(it->value());
}

std::string exchange::method() const { return std::string(req.method_string()); }

// Connection, unless the handler chose it, as the head is about to go out.
void answer::finishHead() {
    answered_ = true;
    if ((out_.serverClosing && out_.serverClosing->load(std::memory_order_relaxed)) || !request_.keepAlive)
        closeAfter_ = true;
    if (res.find(http::field::connection) == res.end()) {
        if (closeAfter_) {
            res.keep_alive(false);
        } else if (request_.version < 11) {
            // An HTTP/1.0 client keeps the connection only when told so. The
            // answer is HTTP/1.1, for which Beast's keep_alive(true) writes
            // nothing, so the field is set here.
            res.set(http::field::connection, "keep-alive");
        }
    }
}

// The Date field, last of the head's fields unless the handler set it.
void answer::stampDate() {
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDateNow());
}

asio::awaitable<void> answer::send(std::string_view body) {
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
    co_await out_.write(buffers);
    res.base() = std::move(message.base());
}

asio::awaitable<void> answer::sendError(http::status status, std::string_view message) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.erase(http::field::content_length);
    std::string body(message);
    body.push_back('\n');
    co_await send(body);
}

asio::awaitable<bool> answer::writeHead() {
    stampDate();
    http::response_serializer<http::empty_body> serializer(res);
    serializer.split(true);
    const bufferList buffers = serialized(serializer);
    co_return co_await out_.write(buffers);
}

asio::awaitable<bool> answer::sendHead(std::int64_t length) {
    finishHead();
    res.content_length(static_cast<std::uint64_t>(length));
    co_return co_await writeHead() && !headOnly;
}

asio::awaitable<bool> answer::writeBody(std::string_view bytes) {
    if (bytes.empty()) co_return !out_.gone();
    const bufferList buffers{asio::buffer(bytes)};
    co_return co_await out_.write(buffers);
}

asio::awaitable<bool> answer::startStream() {
    finishHead();
    streaming_ = true;
    res.erase(http::field::content_length);
    if (request_.version >= 11) {
        // A HEAD answer names the coding the body would have, and has none.
        chunked_ = !headOnly;
        res.chunked(true);
    } else {
        closeAfter_ = true;
    }
    co_return co_await writeHead();
}

asio::awaitable<bool> answer::writeChunk(std::string_view bytes) {
    // An empty chunk would end the body; a HEAD answer has none, and its
    // stream goes on unwritten until the client leaves.
    if (bytes.empty() || headOnly) co_return !out_.gone();
    if (!chunked_) co_return co_await writeBody(bytes);
    // The chunk holds its size line: it must outlive the write.
    const auto chunk = http::make_chunk(asio::buffer(bytes));
    const bufferList buffers = listOf(chunk);
    co_return co_await out_.write(buffers);
}

asio::awaitable<void> answer::endStream() {
    if (!chunked_) co_return;
    const auto last = http::make_chunk_last();
    const bufferList buffers = listOf(last);
    co_await out_.write(buffers);
}

} // namespace halvoren
