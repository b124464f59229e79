// Log line form, set-up failures and the fan-out to several sinks.
#include "app/logging.hpp"
#include "base/log.hpp"
#include "base/startupwait.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "tests/unit/testutil.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <filesystem>
#include <fstream>
#include <map>
#endif

using namespace halvoren;

// The test program's log lines go to the standard error, as the companion's
// do until its log file is open.
[[maybe_unused]] static const bool logsToStandardError = [] {
    setLogSinks({platform::standardError()});
    return true;
}();

TEST(LogLine, PrefixAndLineFeedRule) {
    const civilTime t{2026, 3, 7, 9, 5, 3};
    struct {
        const char* name;
        const char* message;
        const char* want;
    } cases[] = {
        {"two-digit fields", "hello", "2026/03/07 09:05:03 hello\n"},
        {"ends in line feed", "hello\n", "2026/03/07 09:05:03 hello\n"},
        {"empty message", "", "2026/03/07 09:05:03 \n"},
        // A line break that reached a message unquoted cannot start a line.
        {"inner line feed", "a\nb", "2026/03/07 09:05:03 a\\nb\n"},
        {"inner carriage return", "a\r\nb\n", "2026/03/07 09:05:03 a\\r\\nb\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logLineFor(t, c.message), c.want) << c.name;
    EXPECT_EQ(logPrefix({999, 12, 31, 23, 59, 59}), "0999/12/31 23:59:59 ");
    EXPECT_EQ(logPrefix({0, 1, 1, 0, 0, 0}), "0000/01/01 00:00:00 ");
    EXPECT_EQ(logPrefix({12345, 1, 1, 0, 0, 60}), "12345/01/01 00:00:60 ") << "wider than the usual widths";
    EXPECT_EQ(logPrefix({-1, 1, 1, 0, 0, 0}), "-001/01/01 00:00:00 ");
}

class LogSetup : public ::testing::Test {
protected:
    testutil::tempFolder dir;
    testutil::envGuard env;
    void TearDown() override { setLogSinks({platform::standardError()}); }
};

TEST_F(LogSetup, UnsetConfigFolderFailsWithOneLine) {
    testutil::capturedFile err(dir.path("stderr.txt"));
    env.clearPerUserFolder();
    setLogSinks({err.sink()});
    EXPECT_EQ(setupLogging(), "");
    const std::string text = err.read();
    const std::regex want(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d could not resolve a config directory for logging: )"
                          R"((%AppData% is not defined|neither \$XDG_DATA_HOME nor \$HOME are defined)\n$)");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(LogSetup, AppendsToExistingFileAndStandardOutput) {
    env.setPerUserBase(dir.root());
    const std::string folder = platform::joinPath(dir.root(), "Halvoren");
    ASSERT_FALSE(platform::createFolders(folder, 0700));
    const std::string file = platform::joinPath(folder, "companion.log");
    testutil::writeFile(file, "old line\n");

    const std::string logPath = setupLogging();
    ASSERT_EQ(logPath, file);
    logLine("new line");
    const std::string text = testutil::readFile(file);
    EXPECT_EQ(text.rfind("old line\n", 0), 0u) << text;
    EXPECT_NE(text.find(" new line\n"), std::string::npos) << text;
}

TEST_F(LogSetup, UncreatableFolderIsReported) {
    // A plain file where the folder should be.
    testutil::writeFile(dir.path("Halvoren"), "x");
    env.setPerUserBase(dir.root());
    testutil::capturedFile err(dir.path("stderr.txt"));
    setLogSinks({err.sink()});
    EXPECT_EQ(setupLogging(), "");
    EXPECT_NE(err.read().find("could not create log directory "), std::string::npos) << err.read();
}

TEST_F(LogSetup, FailedSinkDoesNotStopTheOther) {
    testutil::capturedFile good(dir.path("good.txt"));
    setLogSinks({platform::sink{-1}, good.sink()});
    logLine("still here");
    EXPECT_NE(good.read().find(" still here\n"), std::string::npos);
}

// Four threads log at once, two of them lines longer than a pipe keeps whole
// in one write; every line comes out whole, in a file and, where the test
// can make one, in a pipe.
namespace {

void logFromFourThreadsAtOnce() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::size_t length = t % 2 == 0 ? 50 : 10000;
            for (int i = 0; i < 200; ++i) logLine(std::string(length, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
}

void expectWholeLines(const std::string& text) {
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        const std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        static const std::regex whole(R"(\S+ \S+ (a{50}|b{10000}|c{50}|d{10000}))");
        EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
        pos = end + 1;
    }
    EXPECT_EQ(lines, 800u);
}

} // namespace

TEST_F(LogSetup, ConcurrentWritersNeverMixWithinALine) {
    const std::string file = dir.path("shared.log");
    auto a = platform::openLogFile(file);
    ASSERT_TRUE(a.ok());
    setLogSinks({*a});
    logFromFourThreadsAtOnce();
    expectWholeLines(testutil::readFile(file));
#ifndef _WIN32
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string piped;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            piped.append(buffer, static_cast<std::size_t>(n));
    });
    setLogSinks({platform::sink{ends[1]}});
    logFromFourThreadsAtOnce();
    setLogSinks({platform::standardError()});
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    expectWholeLines(piped);
#endif
}

TEST_F(LogSetup, SeparateHandlesAppendAtTheEnd) {
    // Two handles stand for two processes sharing the log: each write lands at
    // the end of what the other wrote, never over it.
    const std::string file = dir.path("shared.log");
    testutil::writeFile(file, "start\n");
    auto a = platform::openLogFile(file);
    auto b = platform::openLogFile(file);
    ASSERT_TRUE(a.ok() && b.ok());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(platform::writeAll(*a, "from a\n"));
        ASSERT_TRUE(platform::writeAll(*b, "from b, longer\n"));
    }
    EXPECT_EQ(testutil::readFile(file), "start\n" + std::string("from a\nfrom b, longer\n") +
                                            "from a\nfrom b, longer\n" + "from a\nfrom b, longer\n");
}

// A start-up step that waits past its patience says so once, while it still
// waits; one that ends in time says nothing.
TEST_F(LogSetup, StartupWaitSaysWhatItWaitsForOnce) {
    using std::chrono::milliseconds;
    testutil::capturedFile err(dir.path("stderr.txt"));
    setLogSinks({err.sink()});
    const auto waitLines = [&] {
        const std::string text = err.read();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("still waiting after", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    { const startupWait quick(testutil::waitLoop(), "something quick", milliseconds(2000)); }
    {
        const startupWait slow(testutil::waitLoop(), "the install lock", milliseconds(50));
        const startupWait quickBeside(testutil::waitLoop(), "something quick beside it", milliseconds(5000));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitLines() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        // Written while the step still waits.
        EXPECT_NE(err.read().find(" still waiting after 50ms for the install lock\n"), std::string::npos)
            << err.read();
        std::this_thread::sleep_for(milliseconds(150));
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(waitLines(), 1u) << err.read();
}

TEST_F(LogSetup, OnlySinksThatKeepNothingAreLeftOut) {
    testutil::capturedFile file(dir.path("kept.txt"));
    EXPECT_TRUE(platform::keepsNothing(platform::sink{-1}));
    EXPECT_FALSE(platform::keepsNothing(file.sink()));
#ifndef _WIN32
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_TRUE(platform::keepsNothing(platform::sink{null}));
    ::close(null);
    // Another character device keeps what it is given, as far as we know.
    const int zero = ::open("/dev/zero", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_FALSE(platform::keepsNothing(platform::sink{zero}));
    ::close(zero);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_FALSE(platform::keepsNothing(platform::sink{ends[1]}));
    ::close(ends[0]);
    ::close(ends[1]);
#endif
}

