// Tail events written in read-sized pieces must equal the event written in
// one go, whatever the cuts, and must stop where the client or the file does.
#include "service/tail.hpp"

#include "platform/fileread.hpp"
#include "service/json.hpp"
#include "testutil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <random>
#include <vector>

using namespace halvoren;

namespace {

struct capture {
    std::vector<std::string> writes;
    int failAfter = -1; // the write with this number (from 0) reports the client gone
    std::string joined() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
};

// Runs writeFileEvent with a deadline. The event's reads run on a blocking
// pool, whose threads post their results to this context: the context is
// made first, so that it outlives the pool's join.
fileEventResult runEvent(std::string_view name, const std::string& path, fileEventRange range, capture& cap) {
    platform::openedFile opened = platform::openForReading(path);
    EXPECT_TRUE(opened.file) << path;
    if (!opened.file) return {};
    asio::io_context ioc;
    blockingPool pool;
    const asio::any_io_executor turn = pool.forFile(path);
    range.turn = &turn;
    const bodyWriter write = [&cap](std::string_view bytes) -> asio::awaitable<bool> {
        if (cap.failAfter >= 0 && static_cast<int>(cap.writes.size()) >= cap.failAfter) co_return false;
        cap.writes.emplace_back(bytes);
        co_return true;
    };
    auto done = asio::co_spawn(ioc, writeFileEvent(name, std::move(opened.file), range, write), asio::use_future);
    ioc.run_for(std::chrono::seconds(20));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? done.get() : fileEventResult{};
}

std::string event(std::string_view name, std::string_view bytes) {
    return "event: " + std::string(name) + "\ndata: " + jsonString(bytes) + "\n\n";
}

// Bytes that put multi-byte characters, separators, invalid and
// HTML-significant bytes at every kind of cut.
std::string randomContent(std::mt19937& rng, std::size_t pieces) {
    static const std::vector<std::string> alphabet{
        "a", "Z", " ", "\n", "\t", "\x0c", "\x1b", "\"", "\\", "<", ">", "&", "/", "\x7f",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\xc3",
        "\xe2\x82", "\xf0\x9d\x84", "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
    };
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) out += alphabet[pick(rng)];
    return out;
}

} // namespace

TEST(TailEvent, PiecesEqualTheWholeEvent) {
    testutil::tempFolder dir;
    std::mt19937 rng(20261216);
    for (int round = 0; round < 120; ++round) {
        const std::string content = randomContent(rng, std::uniform_int_distribution<std::size_t>(0, 300)(rng));
        const std::string path = dir.path(std::to_string(round) + ".log");
        testutil::writeFile(path, content);
        const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 17)(rng);

        capture snap;
        const auto whole = runEvent("snapshot", path, {.chunk = chunk}, snap);
        EXPECT_TRUE(whole.written);
        EXPECT_EQ(whole.bytesRead, static_cast<std::int64_t>(content.size()));
        ASSERT_EQ(snap.joined(), event("snapshot", content)) << "round " << round << ", chunk " << chunk;
        // Pieces go out as they are read, not gathered into one: no write is
        // longer than the name, one encoded chunk with a held-back sequence
        // (at most six characters a byte) and the end of the event.
        for (const auto& w : snap.writes) EXPECT_LE(w.size(), 32 + 6 * (chunk + 3)) << "chunk " << chunk;

        const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, content.size())(rng);
        const std::int64_t limit =
            std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(content.size()) - offset)(rng);
        capture part;
        const auto append = runEvent("append", path, {.offset = offset, .limit = limit, .chunk = chunk}, part);
        EXPECT_TRUE(append.written);
        EXPECT_EQ(append.bytesRead, limit);
        ASSERT_EQ(part.joined(), event("append", content.substr(offset, limit)))
            << "round " << round << ", chunk " << chunk << ", offset " << offset << ", limit " << limit;
    }
}

TEST(TailEvent, EdgesOfTheData) {
    testutil::tempFolder dir;
    const std::string path = dir.path("a.log");
    testutil::writeFile(path, "0123456789");
    struct {
        const char* name;
        fileEventRange range;
        std::string want;
        std::int64_t read;
    } cases[] = {
        {"a limit past the end stops at the short read", {.offset = 6, .limit = 100, .chunk = 3},
         "event: append\ndata: \"6789\"\n\n", 4},
        {"an offset past the end reads nothing", {.offset = 50, .limit = 5}, "event: append\ndata: \"\"\n\n", 0},
        {"a limit of nothing reads nothing", {.offset = 2, .limit = 0}, "event: append\ndata: \"\"\n\n", 0},
        {"a small event is one write", {.offset = 0, .limit = 10}, "event: append\ndata: \"0123456789\"\n\n", 10},
    };
    for (const auto& c : cases) {
        capture cap;
        const auto got = runEvent("append", path, c.range, cap);
        EXPECT_EQ(cap.joined(), c.want) << c.name;
        EXPECT_EQ(got.bytesRead, c.read) << c.name;
        EXPECT_TRUE(got.written) << c.name;
    }
    capture one;
    runEvent("append", path, {.offset = 0, .limit = 10}, one);
    EXPECT_EQ(one.writes.size(), 1u);

    const std::string empty = dir.path("empty.log");
    testutil::writeFile(empty, "");
    capture snap;
    const auto got = runEvent("snapshot", empty, {.failEmpty = true}, snap);
    EXPECT_EQ(snap.joined(), "event: snapshot\ndata: \"\"\n\n");
    EXPECT_FALSE(got.readFailed);
}

TEST(TailEvent, ClientGoneStopsReading) {
    testutil::tempFolder dir;
    const std::string path = dir.path("big.log");
    testutil::writeFile(path, std::string(1000, 'x'));
    capture cap;
    cap.failAfter = 2;
    const auto got = runEvent("snapshot", path, {.chunk = 10}, cap);
    EXPECT_FALSE(got.written);
    EXPECT_EQ(cap.writes.size(), 2u);
    EXPECT_LT(got.bytesRead, 100); // reading ended with the failed write
}

TEST(TailEvent, UnreadableStartWritesNothing) {
    testutil::tempFolder dir;
    // A folder opens but cannot be read, on both systems.
    platform::openedFile opened = platform::openForReading(dir.root());
    ASSERT_TRUE(opened.file);
    // The failed read comes back from the blocking pool: as in runEvent, the
    // context outlives the pool's join.
    asio::io_context ioc;
    blockingPool pool;
    const asio::any_io_executor turn = pool.forFile(dir.root());
    int writes = 0;
    const bodyWriter write = [&writes](std::string_view) -> asio::awaitable<bool> {
        ++writes;
        co_return true;
    };
    auto done = asio::co_spawn(ioc, writeFileEvent("snapshot", std::move(opened.file), {.failEmpty = true, .turn = &turn}, write),
                               asio::use_future);
    ioc.run_for(std::chrono::seconds(20));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto got = done.get();
    EXPECT_TRUE(got.readFailed);
    EXPECT_FALSE(got.written);
    EXPECT_EQ(writes, 0);
}

TEST(TailTicker, KeepsPhaseAndNeverQueues) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct {
        const char* name;
        std::chrono::milliseconds due, now, want; // from t0
    } cases[] = {
        {"a quick poll waits for the next tick", 500ms, 530ms, 1000ms},
        {"a poll that ends on the next tick", 500ms, 1000ms, 1000ms},
        {"a slow poll leaves one tick pending", 500ms, 1740ms, 1500ms},
        {"a very slow poll still leaves only one", 500ms, 9999ms, 9500ms},
        {"after the pending tick, on phase again", 1500ms, 1741ms, 2000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextTick(t0, t0 + c.due, t0 + c.now, 500ms) - t0, c.want) << c.name;
}
