// How an answer goes out: the head written as HTTP/1.1 puts it (the status
// line, each field as it was set, in order, and the blank line), a body with a
// length after it, or a stream of chunks, each handed to the answer's writer.
#include "service/exchange.hpp"

#include "service/httpdate.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include <charconv>
#include <cstring>
#include <ctime>

namespace halvoren {
namespace {

// The Date header, formatted once per second on each thread.
std::string_view httpDateNow() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt || cached.empty()) {
        cached = formatHttpDate(static_cast<std::int64_t>(now));
        cachedAt = now;
    }
    return cached;
}

bool bodyAllowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// A body up to this size goes out in the same piece as its head: one buffer,
// one copy of a few hundred bytes, and the system's plain send.
constexpr std::size_t bodyJoinedToHead = 16 * 1024;

// The head of `res` in the wire form, in place of what `out` held: measured
// first, then copied in, piece by piece.
void writeHeadTo(std::string& out, const httpResponseHead& res) {
    char status[8];
    const auto statusLength =
        static_cast<std::size_t>(std::to_chars(status, status + sizeof status, res.result_int()).ptr - status);
    const auto reason = res.reason();
    std::size_t size = std::strlen("HTTP/1.1 ") + statusLength + 1 + reason.size() + 2 + 2;
    for (const auto& f : res) size += f.name_string().size() + 2 + f.value().size() + 2;
    out.resize(size);
    char* at = out.data();
    const auto put = [&at](const char* bytes, std::size_t n) {
        std::memcpy(at, bytes, n);
        at += n;
    };
    put(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", 9);
    put(status, statusLength);
    put(" ", 1);
    put(reason.data(), reason.size());
    put("\r\n", 2);
    for (const auto& f : res) {
        const auto name = f.name_string();
        const auto value = f.value();
        put(name.data(), name.size());
        put(": ", 2);
        put(value.data(), value.size());
        put("\r\n", 2);
    }
    put("\r\n", 2);
}

// The pieces of `buffers`. Where `buffers` holds bytes of its own (a chunk
// holds its size line), it must outlive the write of the list.
template <class Buffers>
bufferList listOf(const Buffers& buffers) {
    bufferList out;
    for (const asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) out.push_back(b);
    return out;
}

} // namespace

answer::answer(responseWriter& out, answerFor request) : headOnly(request.headOnly), out_(out), request_(request) {
    res.version(11);
    res.result(http::status::ok);
}

namespace {

answerFor factsOf(const httpRequest& request) {
    const bool keepAlive = request.keep_alive();
    return {.version = request.version(),
            .keepAlive = keepAlive,
            .headOnly = request.method() == http::verb::head,
            .clientEnds = !keepAlive};
}

} // namespace

exchange::exchange(const httpRequest& request, responseWriter& out) : answer(out, factsOf(request)), req(request) {
    if (const auto it = req.find(http::field::origin); it != req.end())
        origin_ = std::string_view(it->value().data(), it->value().size());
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
    // The head and the body go out in one write; a small body in the head's
    // own buffer.
    std::string& wire = out_.headScratch;
    writeHeadTo(wire, res);
    bufferList buffers;
    if (body.size() <= bodyJoinedToHead) {
        wire.append(body);
        buffers.push_back(asio::buffer(wire));
    } else {
        buffers.push_back(asio::buffer(wire));
        buffers.push_back(asio::buffer(body));
    }
    co_await out_.write(buffers, closeAfter_ && request_.clientEnds);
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
    writeHeadTo(out_.headScratch, res);
    const bufferList buffers{asio::buffer(out_.headScratch)};
    co_return co_await out_.write(buffers, false);
}

asio::awaitable<bool> answer::sendHead(std::int64_t length) {
    finishHead();
    res.content_length(static_cast<std::uint64_t>(length));
    co_return co_await writeHead() && !headOnly;
}

asio::awaitable<bool> answer::writeBody(std::string_view bytes) {
    if (bytes.empty()) co_return !out_.gone();
    const bufferList buffers{asio::buffer(bytes)};
    co_return co_await out_.write(buffers, false);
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
    co_return co_await out_.write(buffers, false);
}

asio::awaitable<void> answer::endStream() {
    if (!chunked_) co_return;
    const auto last = http::make_chunk_last();
    const bufferList buffers = listOf(last);
    co_await out_.write(buffers, false);
}

} // namespace halvoren
