// The per-user lock file: one holder at a time, a bounded wait, and no
// started program that keeps it. Separate opens of the file conflict as
// separate processes do, so one test program can play every part.
#include "platform/filelock.hpp"

#include "base/format.hpp"
#include "child.hpp"
#include "platform/process.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace halvoren::platform;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(FileLock, OneHolderAtATimeAndABoundedWait) {
    testutil::tempFolder tmp;
    const std::string path = tmp.path("app.lock");

    auto first = lockFile(path, milliseconds{0});
    ASSERT_TRUE(first.ok()) << first.err().message;
    EXPECT_EQ(first->state(), lockState::takenAtOnce);
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(std::filesystem::exists(testutil::fsPath(path)));

    auto start = steady_clock::now();
    auto refused = lockFile(path, milliseconds{150});
    ASSERT_TRUE(refused.ok()) << refused.err().message;
    EXPECT_EQ(refused->state(), lockState::timedOut);
    EXPECT_FALSE(refused->held());
    EXPECT_GE(steady_clock::now() - start, milliseconds{150});

    // The holder lets go while another waits: the waiter gets it then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds{300});
        first->release();
    });
    start = steady_clock::now();
    auto waiter = lockFile(path, milliseconds{10000});
    const auto waited = steady_clock::now() - start;
    releaser.join();
    ASSERT_TRUE(waiter.ok()) << waiter.err().message;
    EXPECT_EQ(waiter->state(), lockState::takenAfterWait);
    EXPECT_TRUE(waiter->held());
    EXPECT_GE(waited, milliseconds{250});
    EXPECT_LT(waited, milliseconds{5000});

    // Going out of scope lets it go too.
    { const fileLock moved = std::move(*waiter); }
    auto after = lockFile(path, milliseconds{0});
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->state(), lockState::takenAtOnce);
    EXPECT_TRUE(std::filesystem::exists(testutil::fsPath(path))); // left in place for the next run
}

TEST(FileLock, AStartedProgramDoesNotKeepIt) {
    testutil::tempFolder tmp;
    testutil::envGuard env;
    const std::string path = tmp.path("app.lock");
    const std::string report = tmp.path("report.txt");
    const std::string release = tmp.path("release.txt");
    env.set(testutil::childReportVariable, report);
    env.set(testutil::childHoldVariable, release);
    struct releaseChild {
        std::string path;
        ~releaseChild() { testutil::writeFile(path, "go"); }
    } releaser{release};

    auto held = lockFile(path, milliseconds{0});
    ASSERT_TRUE(held.ok()) << held.err().message;
    const auto self = ownExecutablePath();
    ASSERT_TRUE(self.ok());
    ASSERT_FALSE(startProcess(*self, testutil::childCommand({})).has_value());
    ASSERT_FALSE(testutil::waitForChildReport(report).empty());

    // The child still runs; once this process lets go, the lock is free.
    held->release();
    auto again = lockFile(path, milliseconds{0});
    ASSERT_TRUE(again.ok()) << again.err().message;
    EXPECT_EQ(again->state(), lockState::takenAtOnce);
}

TEST(FileLock, AFileThatCannotBeOpenedFails) {
    testutil::tempFolder tmp;
    const std::string path = joinPath(tmp.path("missing-folder"), "app.lock");
    const auto lock = lockFile(path, milliseconds{0});
    ASSERT_FALSE(lock.ok());
    EXPECT_NE(lock.err().message.find(halvoren::quote(path)), std::string::npos) << lock.err().message;
}
