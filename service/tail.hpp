// The live tail stream's events, written piece by piece so that neither the
// snapshot nor an append is ever held whole in memory.
#pragma once

#include "platform/fileread.hpp"
#include "service/blocking.hpp"
#include "service/exchange.hpp"
#include "service/files.hpp"
#include "service/idle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace halvoren {

namespace asio = boost::asio;

// How often a tail stream looks at its file.
inline constexpr std::chrono::milliseconds tailPoll{500};

// How many bytes of the file are read and encoded at a time.
inline constexpr std::size_t tailReadChunk = 64 * 1024;

// When the tick after the one `due` is to come, for a ticker started at
// `start` and a poll that ended at `now`. Ticks keep the ticker's phase and
// do not queue: after a slow poll the result has passed already (the one
// pending tick, taken at once), and the tick after that is on phase again.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period = tailPoll);

// Hands a piece of the response body to the client; false when it is gone.
using bodyWriter = std::function<asio::awaitable<bool>(std::string_view)>;

struct fileEventRange {
    std::int64_t offset = 0;
    std::int64_t limit = -1;    // bytes to read at most; -1 reads until a read returns 0
    bool failEmpty = false;     // when the first read fails, write nothing at all
    std::size_t chunk = tailReadChunk;
    // Where the reads run: the file's strand of the blocking pool. Required.
    // A pointer, since these options are a braced argument of a co_await
    // expression (see "co_await temporaries" in service/blocking.hpp).
    const asio::any_io_executor* turn = nullptr;
};

struct fileEventResult {
    std::int64_t bytesRead = 0;
    bool written = false;   // the event went out whole
    bool readFailed = false; // the first read failed and, with failEmpty, nothing was written
};

// Writes one event "event: NAME\ndata: JSON\n\n" whose data is the JSON string
// of the file's bytes in `range`, through `write`, one read chunk at a time.
// A read that fails ends the data where it stands (or, with a limit, a read
// that returns less than asked). A UTF-8 sequence cut by a chunk boundary is
// joined with the next chunk; one left open at the end of the event becomes
// one \ufffd per byte. The read buffer lives only while the event is written;
// this function's reference to `file` is dropped before the event's last write.
asio::awaitable<fileEventResult> writeFileEvent(std::string_view name, std::shared_ptr<platform::readableFile> file,
                                                fileEventRange range, const bodyWriter& write);

// The tail route's handler: the snapshot event, then an append event for
// what the file gained, looked at every tailPoll, until the client leaves.
handler tailHandler(std::shared_ptr<fileStore> store, std::shared_ptr<idleWatch> idle, blockingPool& pool);

} // namespace halvoren
