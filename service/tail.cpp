// The live tail stream: one "snapshot" event with the whole file, then an
// "append" event with the bytes the file gained, looked at every half second.
#include "service/tail.hpp"

#include "base/log.hpp"
#include "platform/fileinfo.hpp"
#include "service/blocking.hpp"
#include "service/json.hpp"
#include "service/query.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period) {
    due += period;
    if (due > now) return due;
    return start + (now - start) / period * period; // the last tick missed, pending
}

namespace {

// The start and the end of an event whose data is one JSON string, as every
// event of the stream is written.
void beginEvent(std::string& out, std::string_view name) {
    out += "event: ";
    out += name;
    out += "\ndata: \"";
}

void endEvent(std::string& out, jsonStringEncoder& encoder) {
    encoder.finish(out);
    out += "\"\n\n";
}

} // namespace

asio::awaitable<fileEventResult> writeFileEvent(std::string_view name, std::shared_ptr<platform::readableFile> file,
                                                fileEventRange range, const bodyWriter& write) {
    fileEventResult res;
    // What is encoded is written only once the next read has been made, so
    // the end of a short event goes out with its data in one write, and
    // nothing at all is written when the first read fails.
    std::string out;
    beginEvent(out, name);
    jsonStringEncoder encoder;
    // Shared with the read in flight on the blocking pool.
    std::shared_ptr<char[]> buffer(new char[range.chunk]);
    bool first = true;
    for (;;) {
        std::size_t ask = range.chunk;
        if (range.limit >= 0) ask = static_cast<std::size_t>(std::min<std::int64_t>(ask, range.limit - res.bytesRead));
        if (ask == 0) break;
        const std::int64_t at = range.offset + res.bytesRead;
        // Made before it is awaited (see "co_await temporaries" in
        // service/blocking.hpp): it holds the file and the buffer.
        auto reading = blockingCall(*range.turn, [file, buffer, at, ask] {
            return platform::readAt(*file, at, buffer.get(), ask);
        });
        const std::int64_t n = co_await std::move(reading);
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
    endEvent(out, encoder);
    res.written = co_await write(out);
    co_return res;
}

namespace {

using steadyClock = std::chrono::steady_clock;

// The event writeFileEvent writes for `bytes` read in one piece.
std::string wholeFileEvent(std::string_view name, std::string_view bytes) {
    std::string out;
    beginEvent(out, name);
    jsonStringEncoder encoder;
    encoder.add(out, bytes);
    endEvent(out, encoder);
    return out;
}

// What one look at a followed file found. When the file grew since the look
// before by no more than a read chunk, the look also read those bytes and
// holds their "append" event, ready for every stream that had reached the
// size the growth started from.
struct fileLook {
    steadyClock::time_point takenAt; // before the file was looked at
    std::optional<platform::fileInfo> info; // none when the stat failed
    std::int64_t grewFrom = -1;             // where `appendEvent` starts; -1 without one
    std::int64_t appendBytes = 0;
    std::string appendEvent;
};

using lookPointer = std::shared_ptr<const fileLook>;

// The looks at one file, shared by every stream that follows it: streams tick
// together, and a tick costs one job on the pool (on the file's strand), however
// many streams there are. A look that never returns holds this file's streams
// only.
struct fileWatch {
    fileWatch(std::string p, asio::any_io_executor t, steadyClock::time_point phase)
        : path(std::move(p)), turn(std::move(t)), phase(phase) {}
    const std::string path;
    const asio::any_io_executor turn; // the file's strand of the pool
    const steadyClock::time_point phase; // the streams' ticks are phase + k * tailPoll

    std::mutex mu;
    lookPointer latest;
    std::optional<blockingResult<lookPointer>> queued;  // a look waits on the pool and has not begun
    std::optional<blockingResult<lookPointer>> running; // a look has begun
    steadyClock::time_point runningSince;
    std::int64_t previousSize = -1; // what the last look found; used by the looks only, which the strand keeps in turn
};

// Runs on the file's strand: stats the file, and reads what it gained when
// that is small. Every stream that waits for this look has its result.
lookPointer takeLook(const std::shared_ptr<fileWatch>& w) {
    auto look = std::make_shared<fileLook>();
    {
        std::lock_guard lock(w->mu);
        w->running = std::move(w->queued);
        w->queued.reset();
        w->runningSince = look->takenAt = steadyClock::now();
    }
    if (auto info = platform::statFile(w->path); info && !info->isFolder && !info->isSpecial) {
        look->info = *info;
        const std::int64_t from = w->previousSize;
        if (from >= 0 && info->size > from && info->size - from <= static_cast<std::int64_t>(tailReadChunk)) {
            // The same open and read that a stream would make, once for all.
            const platform::openedFile opened = platform::openForReading(w->path);
            if (opened.file && !opened.isFolder) {
                std::string bytes(static_cast<std::size_t>(info->size - from), '\0');
                const std::int64_t n = platform::readAt(*opened.file, from, bytes.data(), bytes.size());
                if (n > 0) {
                    bytes.resize(static_cast<std::size_t>(n));
                    look->grewFrom = from;
                    look->appendBytes = n;
                    look->appendEvent = wholeFileEvent("append", bytes);
                }
            }
        }
        w->previousSize = info->size;
    } else {
        w->previousSize = -1;
        if (info) look->info = *info; // a folder or special file: the streams skip this poll
    }
    std::lock_guard lock(w->mu);
    w->latest = look;
    w->running.reset();
    return look;
}

// A look taken no earlier than `notBefore`: the latest one when it is recent
// enough, else the one queued or begun since, else a new one.
asio::awaitable<lookPointer> lookAt(std::shared_ptr<fileWatch> w, steadyClock::time_point notBefore) {
    std::optional<blockingResult<lookPointer>> look;
    {
        std::lock_guard lock(w->mu);
        if (w->latest && w->latest->takenAt >= notBefore) co_return w->latest;
        if (w->queued) {
            look = w->queued;
        } else if (w->running && w->runningSince >= notBefore) {
            look = w->running;
        } else {
            // The look begins only once this lock is released.
            w->queued = startBlocking(w->turn, [w] { return takeLook(w); });
            look = w->queued;
        }
    }
    // Made before it is awaited (see "co_await temporaries" in service/blocking.hpp).
    auto waiting = look->wait();
    co_return co_await std::move(waiting);
}

// The files followed now, by path; a file's watch lives while a stream (or a
// look on the pool) holds it.
struct watchTable {
    explicit watchTable(blockingPool& p) : pool(p) {}
    blockingPool& pool;
    std::mutex mu;
    std::map<std::string, std::weak_ptr<fileWatch>, std::less<>> byPath;

    std::shared_ptr<fileWatch> join(const std::string& path) {
        std::lock_guard lock(mu);
        std::erase_if(byPath, [&](const auto& entry) { return entry.first != path && entry.second.expired(); });
        std::weak_ptr<fileWatch>& slot = byPath[path];
        auto w = slot.lock();
        if (!w) {
            w = std::make_shared<fileWatch>(path, pool.forFile(path), steadyClock::now());
            slot = w;
        }
        return w;
    }
};

} // namespace

handler tailHandler(std::shared_ptr<fileStore> store, std::shared_ptr<idleWatch> idle, blockingPool& pool) {
    auto watches = std::make_shared<watchTable>(pool);
    return [store, idle, watches](exchange& ex) -> asio::awaitable<void> {
        idle->touch();
        const std::vector<fileEntry> files = store->snapshot();
        const auto idx = parseIndex(ex.query, static_cast<std::int64_t>(files.size()));
        if (!idx) {
            co_await ex.sendError(http::status::bad_request, idx.err().message);
            co_return;
        }
        const fileEntry f = files[static_cast<std::size_t>(*idx)];
        const asio::any_io_executor fileTurn = watches->pool.forFile(f.path);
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
            auto opening = blockingCall(fileTurn, [path = f.path] { return platform::openForReading(path); });
            platform::openedFile opened = co_await std::move(opening);
            const bool readable = opened.file && !opened.isFolder;
            fileEventResult snap;
            if (readable)
                snap = co_await writeFileEvent("snapshot", std::move(opened.file), {.failEmpty = true, .turn = &fileTurn},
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

        const std::shared_ptr<fileWatch> watch = watches->join(f.path);
        asio::steady_timer ticker(ex.executor());
        // Looks must be newer than what the stream has read: an older size
        // would read as the file cut short.
        auto readUpTo = steadyClock::now();
        auto due = nextTick(watch->phase, watch->phase + (readUpTo - watch->phase) / tailPoll * tailPoll, readUpTo);
        for (;;) {
            ticker.expires_at(due);
            if (!co_await ex.waitUnlessGone(ticker)) break;

            idle->touch();
            // Nothing holds the file between polls; it is looked at by name,
            // and opened only when it has grown. A poll that fails is skipped.
            auto looking = lookAt(watch, std::max(due, readUpTo));
            const std::shared_ptr<const fileLook> look = co_await std::move(looking);
            if (const auto& info = look->info; info && !info->isFolder && !info->isSpecial) {
                if (info->size < lastSize) lastSize = 0; // truncated or replaced by a shorter file
                if (info->size > lastSize && look->grewFrom == lastSize) {
                    if (!co_await write(look->appendEvent)) break;
                    lastSize += look->appendBytes;
                } else if (info->size > lastSize) {
                    auto reopening = blockingCall(fileTurn, [path = f.path] { return platform::openForReading(path); });
                    platform::openedFile opened = co_await std::move(reopening);
                    if (opened.file && !opened.isFolder) {
                        const auto sent = co_await writeFileEvent(
                            "append", std::move(opened.file),
                            {.offset = lastSize, .limit = info->size - lastSize, .turn = &fileTurn}, write);
                        lastSize += sent.bytesRead;
                        if (!sent.written) break;
                    }
                }
            }

            readUpTo = steadyClock::now();
            due = nextTick(watch->phase, due, readUpTo);
        }
        stopped();
    };
}

} // namespace halvoren
