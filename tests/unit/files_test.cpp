// Served-file records, media types, the store, the activity clock and the
// idle monitor.
#include "service/files.hpp"

#include "base/format.hpp"
#include "platform/fileinfo.hpp"
#include "platform/fileread.hpp"
#include "platform/mimetypes.hpp"
#include "platform/paths.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

using namespace halvoren;
using namespace std::chrono_literals;

TEST(Files, MediaTypeTableHasTheKnownRowsFirst) {
    std::size_t known = 0;
    std::set<std::string_view> seen;
    for (const mediaTypeRow& row : mediaTypes) {
        EXPECT_TRUE(seen.insert(row.extension).second) << "listed twice: " << row.extension;
        EXPECT_EQ(row.extension, lowerCaseText(row.extension));
        EXPECT_EQ(row.extension.substr(0, 1), ".") << row.extension;
        EXPECT_EQ(findMediaType(row.extension), &row) << row.extension;
        if (row.known) {
            EXPECT_EQ(known++, static_cast<std::size_t>(&row - mediaTypes.data())) << "after an unknown row";
        }
    }
    EXPECT_EQ(known, 21u);
    EXPECT_EQ(mediaTypes.front().extension, ".pdf");
    EXPECT_EQ(mediaTypes[known - 1].extension, ".woff2");
    EXPECT_EQ(findMediaType(".mjs")->type, "text/javascript; charset=utf-8");
    EXPECT_EQ(findMediaType(".PDF"), nullptr) << "extensions are looked up lower-cased";
    EXPECT_EQ(findMediaType("pdf"), nullptr);
}

TEST(Files, FileExtension) {
    struct {
        const char* name;
        const char* path;
        const char* want;
    } cases[] = {
        {"upper case kept", "C:\\Docs\\Report.PDF", ".PDF"},
        {"last dot", "archive.tar.gz", ".gz"},
        {"trailing dot", "name.", "."},
        {"dot file", ".pdf", ".pdf"},
        {"dot in folder only", "C:\\my.folder\\README", ""},
        {"dot in slash folder only", "/srv/my.folder/README", ""},
        {"no dot", "README", ""},
        {"empty", "", ""},
        {"ends in separator", "a.b/", ""},
        {"non-ASCII", "/x/Übersicht.ПДФ", ".ПДФ"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileExtension(c.path), c.want) << c.name;
}

TEST(Files, LowerCaseText) {
    struct {
        const char* name;
        const char* in;
        const char* want;
    } cases[] = {
        {"ASCII", ".PDF", ".pdf"},
        {"Latin-1", "ÀÉÎÕÜÞ×", "àéîõüþ×"},
        {"Latin Extended-A", "ŁŃŒŸŽ", "łńœÿž"},
        {"Greek", "ΑΒΓΩΆΏ", "αβγωάώ"},
        {"Cyrillic", "ПДФЁЉ", "пдфёљ"},
        {"Kelvin sign", "\u212A", "k"},
        {"fullwidth", "ＰＤＦ", "ｐｄｆ"},
        {"already lower and digits", "mp4.woff2", "mp4.woff2"},
        {"invalid bytes kept", "A\xff\xc3", "a\xff\xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowerCaseText(c.in), c.want) << c.name;
}

namespace {

// The system's entry for `extension`, or `builtin` when it has none.
std::string systemOr(std::string_view extension, std::string_view builtin) {
    const std::string system = platform::systemContentType(extension);
    return system.empty() ? std::string(builtin) : system;
}

} // namespace

TEST(Files, DetectContentType) {
    struct {
        const char* name;
        const char* path;
        std::string want;
    } cases[] = {
        {"upper-case PDF", "C:\\Docs\\Report.PDF", "application/pdf"},
        {"upper-case JPEG", "/photos/photo.JPEG", "image/jpeg"},
        {"text has no charset", "notes.txt", "text/plain"},
        {"log", "server.LOG", "text/plain"},
        {"markdown", "README.md", "text/markdown"},
        {"woff2", "font.woff2", "font/woff2"},
        {"no extension", "C:\\Docs\\README", "application/octet-stream"},
        {"dot only in folder", "C:\\my.folder\\README", "application/octet-stream"},
        {"trailing dot", "file.", "application/octet-stream"},
        {"unknown everywhere", "x.halvoren-unknown-ext", "application/octet-stream"},
        {"wasm upper case", "mod.WASM", systemOr(".wasm", "application/wasm")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.want.empty()) << c.name;
        EXPECT_EQ(detectContentType(c.path), c.want) << c.name;
    }
    EXPECT_NE(detectContentType("data.xml").find("xml"), std::string::npos);
    // A known row wins over the system's entry; the other rows stand behind it.
    for (const mediaTypeRow& row : mediaTypes) {
        const std::string want = row.known ? std::string(row.type) : systemOr(row.extension, row.type);
        EXPECT_EQ(detectContentType("/x/name" + std::string(row.extension)), want) << row.extension;
    }
}

TEST(Files, LoadFileEntry) {
    testutil::tempFolder dir;
    const std::string pdf = dir.path("Report.PDF");
    testutil::writeFile(pdf, "abcdefg");
    const std::string foreign = dir.path("Übersicht – 日本語.txt");
    testutil::writeFile(foreign, "hi");
    const std::string empty = dir.path("empty.bin");
    testutil::writeFile(empty, "");

    struct {
        const char* name;
        std::string path;
        std::string wantName;
        std::int64_t wantSize;
        const char* wantType;
    } cases[] = {
        {"ASCII name", pdf, "Report.PDF", 7, "application/pdf"},
        {"non-ASCII name", foreign, "Übersicht – 日本語.txt", 2, "text/plain"},
        {"empty file", empty, "empty.bin", 0, "application/octet-stream"},
        {"unclean path", dir.root() + "/./sub/../Report.PDF", "Report.PDF", 7, "application/pdf"},
    };
    for (const auto& c : cases) {
        const auto entry = loadFileEntry(c.path);
        ASSERT_TRUE(entry.ok()) << c.name << ": " << entry.err().message;
        EXPECT_EQ(entry->path, platform::joinPath(dir.root(), c.wantName)) << c.name;
        EXPECT_EQ(entry->name, c.wantName) << c.name;
        EXPECT_EQ(entry->size, c.wantSize) << c.name;
        EXPECT_EQ(entry->contentType, c.wantType) << c.name;
    }
}

TEST(Files, LoadFileEntryFailures) {
    testutil::tempFolder dir;
    const auto here = platform::makeAbsolute("");
    ASSERT_TRUE(here.ok());
    const std::string missing = dir.path("missing.pdf");

    const auto folder = loadFileEntry(dir.root());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.err().message, format("%q is a directory, NORV only serves individual files", dir.root()));

    const auto current = loadFileEntry("");
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.err().message, format("%q is a directory, NORV only serves individual files", *here));

    const auto gone = loadFileEntry(missing);
    ASSERT_FALSE(gone.ok());
    // The path once, in the wrapping; the platform's part names the call.
    const std::string prefix = format("cannot read %q: stat: ", missing);
    EXPECT_EQ(gone.err().message.substr(0, prefix.size()), prefix) << gone.err().message;
    EXPECT_GT(gone.err().message.size(), prefix.size()) << "the system's reason is missing";
}

// What comes before the NUL names a real file or folder, which the system
// calls alone would find; the whole path names nothing.
TEST(Files, LoadFileEntryRefusesANulByte) {
    testutil::tempFolder dir;
    const std::string real = dir.path("report.txt");
    testutil::writeFile(real, "abcdefg");
    ASSERT_TRUE(loadFileEntry(real).ok());

    struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"NUL before an extension", real + std::string("\0.pdf", 5)},
        {"NUL at the end", real + std::string(1, '\0')},
        {"NUL after a folder", dir.root() + std::string("\0/report.txt", 12)},
    };
    for (const auto& c : cases) {
        const auto entry = loadFileEntry(c.path);
        ASSERT_FALSE(entry.ok()) << c.name << ": served " << entry->path;
        EXPECT_EQ(entry.err().message, format("%q names no file: it contains a NUL byte", c.path)) << c.name;
        EXPECT_NE(entry.err().message.find("\\x00"), std::string::npos) << c.name << ": " << entry.err().message;
    }
}

TEST(Files, StatFile) {
    testutil::tempFolder dir;
    const std::string path = dir.path("grows-ünïcode.log");
    // A file held open for writing by someone else can still be examined, and
    // shows the bytes written so far.
    std::ofstream writer(testutil::fsPath(path), std::ios::binary);
    writer << "12345";
    writer.flush();
    const std::int64_t now = std::time(nullptr);
    auto info = platform::statFile(path);
    ASSERT_TRUE(info.ok()) << info.err().message;
    EXPECT_FALSE(info->isFolder);
    EXPECT_EQ(info->size, 5);
    EXPECT_LE(std::abs(info->modifiedUnixSeconds - now), 300) << info->modifiedUnixSeconds << " vs " << now;
    writer << "6789";
    writer.flush();
    info = platform::statFile(path);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->size, 9);

    const auto folder = platform::statFile(dir.root());
    ASSERT_TRUE(folder.ok()) << folder.err().message;
    EXPECT_TRUE(folder->isFolder);
}

TEST(Files, ReadIfCachedGivesTheBytesOrSaysWait) {
    // A network thread calls it: it either gives the file's own bytes or
    // says the pool must read them, never an end or a failure of its own.
    testutil::tempFolder dir;
    const std::string path = dir.path("cached-ünïcode.txt");
    std::ofstream(testutil::fsPath(path), std::ios::binary) << "abcdefg";
    const platform::openedFile opened = platform::openForReading(path);
    ASSERT_TRUE(opened.file) << opened.err.message;
    char buffer[8] = {};
    const std::int64_t n = platform::readIfCachedAt(*opened.file, 2, buffer, 3);
    if (n != platform::readWouldWait) {
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<std::int64_t>(n, 0))), "cde");
    }
    EXPECT_EQ(platform::readIfCachedAt(*opened.file, 7, buffer, 3), platform::readWouldWait);
    EXPECT_EQ(platform::readAt(*opened.file, 7, buffer, 3), 0);
}

TEST(Files, StoreKeepsEveryAdditionInOrder) {
    fileStore store;
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(store.snapshot().empty());

    const fileEntry a{"/x/a.pdf", "a.pdf", 3, "application/pdf"};
    store.add(a);
    store.add(a); // the same file twice makes two entries
    store.add({"/x/b.txt", "b.txt", 5, "text/plain"});
    auto snap = store.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(store.count(), 3);
    EXPECT_EQ(snap[0].path, "/x/a.pdf");
    EXPECT_EQ(snap[1].path, "/x/a.pdf");
    EXPECT_EQ(snap[2].name, "b.txt");
    // The snapshot is a copy: later additions do not reach it.
    store.add(a);
    EXPECT_EQ(snap.size(), 3u);
    EXPECT_EQ(store.count(), 4);
}

TEST(Files, StoreUnderConcurrentUse) {
    fileStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 500; ++i) {
                store.add({"/p", std::to_string(t), i, "x"});
                // Readers run alongside the writers.
                (void)store.snapshot();
                (void)store.count();
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto snap = store.snapshot();
    ASSERT_EQ(snap.size(), 2000u);
    // Each writer's entries keep their own order.
    std::map<std::string, std::int64_t> next;
    for (const auto& e : snap) EXPECT_EQ(e.size, next[e.name]++);
}

namespace {

// A monotonic clock that moves only when the test says so.
struct fakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);

    void install(idleWatch& w) const {
        auto n = nanos;
        w.now = [n] { return idleWatch::clock::time_point(std::chrono::nanoseconds(n->load())); };
        w.lastSeen = w.now();
    }
    void advance(std::chrono::nanoseconds d) const { *nanos += d.count(); }
};

// Waits until `done` holds or `limit` passes.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

TEST(Files, IdleWatchMeasuresFromLastTouch) {
    idleWatch w;
    fakeClock clock;
    clock.install(w);
    EXPECT_EQ(w.idleFor(), 0ns);
    clock.advance(90s);
    EXPECT_EQ(w.idleFor(), 90s);
    w.touch();
    EXPECT_EQ(w.idleFor(), 0ns);
    clock.advance(1ms);
    EXPECT_EQ(w.idleFor(), 1ms);
}

TEST(Files, IdleMonitorQuitsOnlyAfterMoreThanTheTimeout) {
    auto idle = std::make_shared<idleWatch>();
    fakeClock clock;
    clock.install(*idle);
    auto quits = std::make_shared<std::atomic<int>>(0);
    const auto period = 20ms;
    startIdleMonitor(idle, [quits] { ++*quits; }, idleTimeout, period);

    // Exactly the timeout is not enough, however many ticks pass.
    clock.advance(idleTimeout);
    std::this_thread::sleep_for(period * 8);
    EXPECT_EQ(quits->load(), 0);

    // Activity resets the clock.
    idle->touch();
    clock.advance(idleTimeout - 1s);
    std::this_thread::sleep_for(period * 3);
    EXPECT_EQ(quits->load(), 0);

    clock.advance(1s + 1ns);
    ASSERT_TRUE(waitFor([&] { return quits->load() > 0; }, 2000ms)) << "the monitor never quit";
    // The monitor ends after quitting: no second quit.
    std::this_thread::sleep_for(period * 5);
    EXPECT_EQ(quits->load(), 1);
}

TEST(Files, IdleMonitorFirstTickComesOnePeriodAfterStart) {
    auto idle = std::make_shared<idleWatch>();
    fakeClock clock;
    clock.install(*idle);
    clock.advance(idleTimeout + 1s);
    auto quitAt = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto period = 300ms;
    const auto started = std::chrono::steady_clock::now();
    startIdleMonitor(idle, [quitAt, started] {
        *quitAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count();
    }, idleTimeout, period);
    ASSERT_TRUE(waitFor([&] { return quitAt->load() > 0; }, 3000ms));
    EXPECT_GE(quitAt->load(), 290);
    EXPECT_LT(quitAt->load(), 2000);
}
