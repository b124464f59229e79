// Serving a file's bytes: conditional requests (RFC 9110 section 13),
// single and multipart ranges (section 14), streamed in bounded chunks.
#include "service/fileserve.hpp"

#include "base/text.hpp"
#include "platform/fileread.hpp"
#include "service/blocking.hpp"
#include "service/httpdate.hpp"
#include "service/ranges.hpp"

#include <memory>
#include <optional>
#include <random>

namespace halvoren {
namespace {

constexpr std::size_t chunkSize = 256 * 1024;

enum class condition { none, isTrue, isFalse };

// The white space around a list element or an entity tag.
constexpr std::string_view listSpace = " \t\r\n";

std::string_view header(const httpRequest& req, std::string_view name) {
    const auto it = req.find(name);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
}

// One entity tag at the start of `s` ("x" or W/"x"), and what follows it;
// an empty tag when there is none (RFC 9110 section 8.8.3).
std::pair<std::string_view, std::string_view> scanEntityTag(std::string_view s) {
    s = trim(s, listSpace);
    std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// If-Match and If-None-Match against a file that has no entity tag: only
// "*" matches. Returns isTrue when the list matches.
condition matchList(std::string_view list) {
    if (list.empty()) return condition::none;
    for (;;) {
        list = trim(list, listSpace);
        if (list.empty()) break;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return condition::isTrue;
        const auto [tag, rest] = scanEntityTag(list);
        if (tag.empty()) break;
        list = rest;
    }
    return condition::isFalse;
}

bool isGetOrHead(const httpRequest& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

enum class precondition { proceed, notModified, failed };

// The checks of RFC 9110 section 13.2.2, in its order. `modified` is 0 when
// the file has no usable time. May drop the range (If-Range).
precondition checkPreconditions(const httpRequest& req, std::int64_t modified, std::string_view& range) {
    condition match = matchList(header(req, "If-Match"));
    if (match == condition::none) {
        const auto since = header(req, "If-Unmodified-Since");
        if (!since.empty() && modified != 0) {
            if (const auto t = parseHttpDate(since)) match = modified <= *t ? condition::isTrue : condition::isFalse;
        }
    }
    if (match == condition::isFalse) return precondition::failed;

    const condition noneMatch = matchList(header(req, "If-None-Match"));
    if (noneMatch == condition::isTrue) return isGetOrHead(req) ? precondition::notModified : precondition::failed;
    if (noneMatch == condition::none && isGetOrHead(req)) {
        const auto since = header(req, "If-Modified-Since");
        if (!since.empty() && modified != 0) {
            if (const auto t = parseHttpDate(since); t && modified <= *t) return precondition::notModified;
        }
    }

    range = header(req, "Range");
    if (!range.empty() && isGetOrHead(req)) {
        const auto ifRange = header(req, "If-Range");
        if (!ifRange.empty()) {
            // An entity tag never matches; a date must equal the file's time.
            bool keep = false;
            if (scanEntityTag(ifRange).first.empty() && modified != 0) {
                const auto t = parseHttpDate(ifRange);
                keep = t && *t == modified;
            }
            if (!keep) range = {};
        }
    }
    return precondition::proceed;
}

std::string randomBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 60; ++i) out.push_back(lowerHexDigits[rng() & 15]);
    return out;
}

std::string contentRange(const byteRange& r, std::int64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

// Copies `length` bytes from `offset` to the client. A file that shrank
// meanwhile ends the connection, since the promised length cannot be met.
asio::awaitable<bool> copyRange(exchange& ex, const asio::any_io_executor& fileTurn,
                                const std::shared_ptr<platform::readableFile>& file, std::int64_t offset,
                                std::int64_t length) {
    // Copied through the program rather than with sendfile: bytes already
    // handed to the socket stay the bytes that were read, even when the file
    // is cut short while it is being sent, and a read that never returns
    // holds a thread of the pool rather than a network thread (sendfile
    // reads the file on the thread that calls it).
    //
    // Bytes the system holds in memory already are read here, at once: a
    // hand-off to the pool would cost more than the copy. The others are read
    // on the pool, into one of two buffers while the other is being written,
    // so the disk and the network work together. A read on the pool owns the
    // buffer it reads into, so a read that never returns strands nothing of
    // this connection.
    const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::int64_t>(length, chunkSize));
    std::shared_ptr<char[]> buffers[2];
    int current = 0;
    const auto buffer = [&](int which) {
        if (!buffers[which]) buffers[which].reset(new char[bufferSize]);
        return buffers[which];
    };
    const auto want = [&] { return static_cast<std::size_t>(std::min<std::int64_t>(length, chunkSize)); };
    const auto startRead = [&](int which) {
        return startBlocking(fileTurn, [file, into = buffer(which), at = offset, count = want()] {
            return platform::readAt(*file, at, into.get(), count);
        });
    };
    std::optional<blockingResult<std::int64_t>> reading;
    while (length > 0) {
        std::int64_t got = platform::readWouldWait;
        if (!reading) got = platform::readIfCachedAt(*file, offset, buffer(current).get(), want());
        const bool fromPool = got == platform::readWouldWait;
        if (fromPool) {
            if (!reading) reading = startRead(current);
            // Made before it is awaited (see "co_await temporaries" in service/blocking.hpp).
            auto waiting = reading->wait();
            reading.reset();
            got = co_await std::move(waiting);
        }
        if (got <= 0) {
            ex.closeConnection();
            co_return false;
        }
        offset += got;
        length -= got;
        // A file that had to be read from its device is read ahead.
        if (fromPool && length > 0) reading = startRead(1 - current);
        if (!co_await ex.writeBody(std::string_view(buffers[current].get(), static_cast<std::size_t>(got))))
            co_return false;
        if (reading) current = 1 - current;
    }
    co_return true;
}

} // namespace

asio::awaitable<void> serveFileContent(exchange& ex, const fileEntry& entry, blockingPool& pool) {
    const asio::any_io_executor fileTurn = pool.forFile(entry.path);
    auto opening = blockingCall(fileTurn, [path = entry.path] { return platform::openForReading(path); });
    const platform::openedFile opened = co_await std::move(opening);
    if (!opened.file || opened.isFolder) {
        // A folder where the file was is not listed; it is not there.
        if (opened.isFolder || opened.failure == platform::openFailure::notFound)
            co_await ex.sendError(http::status::not_found, "404 page not found");
        else if (opened.failure == platform::openFailure::accessDenied)
            co_await ex.sendError(http::status::forbidden, "403 Forbidden");
        else
            co_await ex.sendError(http::status::internal_server_error, "500 Internal Server Error");
        co_return;
    }
    const std::int64_t size = opened.size;
    const std::int64_t modified = opened.modifiedUnixSeconds;
    if (modified != 0) ex.res.set(http::field::last_modified, formatHttpDate(modified));

    std::string_view rangeHeader;
    switch (checkPreconditions(ex.req, modified, rangeHeader)) {
    case precondition::failed:
        ex.res.result(http::status::precondition_failed);
        co_await ex.send();
        co_return;
    case precondition::notModified:
        ex.res.erase(http::field::content_type);
        ex.res.erase(http::field::content_length);
        ex.res.result(http::status::not_modified);
        co_await ex.send();
        co_return;
    case precondition::proceed:
        break;
    }

    const rangeResult ranges = parseRange(rangeHeader, size);
    if (ranges.outcome == rangeOutcome::invalid) {
        co_await ex.sendError(http::status::range_not_satisfiable, "invalid range");
        co_return;
    }
    if (ranges.outcome == rangeOutcome::noOverlap) {
        ex.res.set(http::field::content_range, "bytes */" + std::to_string(size));
        co_await ex.sendError(http::status::range_not_satisfiable, "invalid range: failed to overlap");
        co_return;
    }

    ex.res.set(http::field::accept_ranges, "bytes");
    if (ranges.outcome == rangeOutcome::whole) {
        ex.res.result(http::status::ok);
        if (co_await ex.sendHead(size))
            co_await copyRange(ex, fileTurn, opened.file, 0, size);
        co_return;
    }

    ex.res.result(http::status::partial_content);
    if (ranges.ranges.size() == 1) {
        const byteRange& r = ranges.ranges.front();
        ex.res.set(http::field::content_range, contentRange(r, size));
        if (co_await ex.sendHead(r.length))
            co_await copyRange(ex, fileTurn, opened.file, r.start, r.length);
        co_return;
    }

    // Several ranges: one multipart/byteranges body, its length known ahead.
    const std::string boundary = randomBoundary();
    std::vector<std::string> partHeads;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
        std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        head += "Content-Range: " + contentRange(ranges.ranges[i], size) + "\r\n";
        head += "Content-Type: " + entry.contentType + "\r\n\r\n";
        total += static_cast<std::int64_t>(head.size()) + ranges.ranges[i].length;
        partHeads.push_back(std::move(head));
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += static_cast<std::int64_t>(closing.size());
    ex.res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    if (!co_await ex.sendHead(total)) co_return;
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
        if (!co_await ex.writeBody(partHeads[i])) co_return;
        if (!co_await copyRange(ex, fileTurn, opened.file, ranges.ranges[i].start, ranges.ranges[i].length))
            co_return;
    }
    co_await ex.writeBody(closing);
}

} // namespace halvoren
