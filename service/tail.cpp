// The live tail stream: one "snapshot" event with the whole file, then an
// "append" event with the bytes the file gained, looked at every half second.
#include "service/tail.hpp"

#include "base/log.hpp"
#include "platform/fileinfo.hpp"
#include "service/blocking.hpp"
#include "service/json.hpp"
#include "service/query.hpp"
#include "service/routes.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <string>

namespace halvoren {

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period) {
    due += period;
    if (due > now) return due;
    return start + (now - start) / period * period; // the last tick missed, pending
}

asio::awaitable<fileEventResult> writeFileEvent(std::string_view name, std::shared_ptr<platform::readableFile> file,
                                                fileEventRange range, const bodyWriter& write) {
    fileEventResult res;
    // What is encoded is written only once the next read has been made, so
    // the end of a short event goes out with its data in one write, and
    // nothing at all is written when the first read fails.
    std::string out = "event: ";
    out += name;
    out += "\ndata: \"";
    jsonStringEncoder encoder;
    // Shared with the read in flight on the blocking pool.
    std::shared_ptr<char[]> buffer(new char[range.chunk]);
    bool first = true;
    for (;;) {
        std::size_t ask = range.chunk;
        if (range.limit >= 0) ask = static_cast<std::size_t>(std::min<std::int64_t>(ask, range.limit - res.bytesRead));
        if (ask == 0) break;
        const std::int64_t at = range.offset + res.bytesRead;
        // The operation is made before it is awaited: GCC 12 destroys the
        // temporaries of a co_await expression twice, which would drop the
        // captured references to the file and the buffer too early.
        auto reading = offload(std::string(range.lane), [file, buffer, at, ask] {
            return platform::readAt(*file, at, buffer.get(), ask);
        });
        const std::int64_t n = *co_await std::move(reading);
        if (n < 0 && first && range.failEmpty) {
            res.readFailed = true;
            co_return res;
        }
        first = false;
        if (n <= 0) break;
        if (out.size() > 0 && res.bytesRead > 0) {
            if (!co_await write(out)) co_return res;
            out.clear();
        }
        res.bytesRead += n;
        encoder.add(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        // With a limit, a short read means the file ends sooner than its
        // size said; without one, only a read of nothing ends the data.
        if (range.limit >= 0 && static_cast<std::size_t>(n) < ask) break;
    }
    file.reset(); // closed before the last write, which may wait on a slow client
    buffer.reset();
    encoder.finish(out);
    out += "\"\n\n";
    res.written = co_await write(out);
    co_return res;
}

handler tailHandler(std::shared_ptr<fileStore> store, std::shared_ptr<idleWatch> idle) {
    return [store, idle](exchange& ex) -> asio::awaitable<void> {
        idle->touch();
        const std::vector<fileEntry> files = store->snapshot();
        const auto idx = parseIndex(ex.query, static_cast<std::int64_t>(files.size()));
        if (!idx) {
            co_await ex.sendError(http::status::bad_request, idx.err().message);
            co_return;
        }
        const fileEntry f = files[static_cast<std::size_t>(*idx)];
        // Our server can always flush a response as it goes, so there is no
        // "streaming unsupported" answer to give here.
        logf("tail started for file[%d] %q by Origin %q", *idx, f.name, ex.origin());
        ex.res.set(http::field::content_type, "text/event-stream");
        ex.res.set(http::field::cache_control, "no-cache");
        ex.res.set(http::field::connection, "keep-alive");

        bool started = false;
        const bodyWriter write = [&ex, &started](std::string_view bytes) -> asio::awaitable<bool> {
            if (!started) {
                started = true;
                if (!co_await ex.startStream()) co_return false;
            }
            co_return co_await ex.writeChunk(bytes);
        };
        const auto stopped = [&] { logf("tail stopped for file[%d] %q", *idx, f.name); };

        std::int64_t lastSize = 0;
        {
            // The whole file as it is now, read to its end. A file that cannot
            // be opened, or whose first read fails (a folder, say), is answered
            // with an error; the stream begins with the first bytes read.
            auto opening = offload(f.path, [path = f.path] { return platform::openForReading(path); });
            platform::openedFile opened = *co_await std::move(opening);
            const bool readable = opened.file && !opened.isFolder;
            fileEventResult snap;
            if (readable)
                snap = co_await writeFileEvent("snapshot", std::move(opened.file), {.failEmpty = true, .lane = f.path},
                                      write);
            if (!readable || snap.readFailed) {
                co_await ex.sendError(http::status::internal_server_error, "cannot read file");
                co_return;
            }
            if (!snap.written) {
                stopped();
                co_return;
            }
            lastSize = snap.bytesRead;
        }

        asio::steady_timer ticker(ex.executor());
        const auto start = std::chrono::steady_clock::now();
        auto due = start + tailPoll;
        for (;;) {
            ticker.expires_at(due);
            if (!co_await ex.waitUnlessGone(ticker)) break;

            idle->touch();
            // Nothing holds the file between polls; it is looked at by name,
            // and opened only when it has grown. A poll that fails is skipped.
            auto statting = offload(f.path, [path = f.path] { return platform::statFile(path); });
            const auto info = *co_await std::move(statting);
            if (info && !info->isFolder && !info->isSpecial) {
                if (info->size < lastSize) lastSize = 0; // truncated or replaced by a shorter file
                if (info->size > lastSize) {
                    auto reopening = offload(f.path, [path = f.path] { return platform::openForReading(path); });
                    platform::openedFile opened = *co_await std::move(reopening);
                    if (opened.file && !opened.isFolder) {
                        const auto sent = co_await writeFileEvent(
                            "append", std::move(opened.file), {.offset = lastSize, .limit = info->size - lastSize, .lane = f.path}, write);
                        lastSize += sent.bytesRead;
                        if (!sent.written) break;
                    }
                }
            }

            due = nextTick(start, due, std::chrono::steady_clock::now());
        }
        stopped();
    };
}

} // namespace halvoren
