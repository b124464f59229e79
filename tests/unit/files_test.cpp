// Served-file records, the store, and the file facts they are made from.
#include "service/files.hpp"

#include "base/format.hpp"
#include "platform/fileinfo.hpp"
#include "platform/fileread.hpp"
#include "platform/paths.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <thread>

using namespace halvoren;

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
