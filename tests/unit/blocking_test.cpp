// The pool for blocking work: one stuck file holds its own strand only, work
// on one file keeps its order, a coroutine resumes on its own executor, and
// the owner's join ends every thread, or gives up on a stuck one in time.
#include "service/blocking.hpp"
#include "service/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace halvoren;
using namespace std::chrono_literals;

namespace {

// Runs `body` as a coroutine on `ioc` until it ends, at most 20 seconds.
template <class Body>
void runOn(asio::io_context& ioc, Body body) {
    auto done = asio::co_spawn(ioc, std::move(body), asio::use_future);
    ioc.run_for(20s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the coroutine did not end";
    done.get();
}

} // namespace

TEST(BlockingPool, StuckFileHoldsOnlyItsStrand) {
    blockingPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<int> stuckOrder;
    // More stuck jobs on one file than the pool has threads: they wait on
    // the file's strand and take one thread.
    const auto stalled = pool.forFile("/stalled/share/report.pdf");
    for (int i = 0; i < blockingThreads * 2; ++i) {
        asio::post(stalled, [&, i, released] {
            released.wait();
            std::lock_guard lock(mu);
            stuckOrder.push_back(i);
        });
    }
    std::vector<std::future<void>> others;
    for (int i = 0; i < 20; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        others.push_back(done->get_future());
        asio::post(pool.forFile(i % 2 ? "" : "/other/file-" + std::to_string(i % 4)), [done] { done->set_value(); });
    }
    for (auto& f : others) ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "other work waited on a stuck file";

    release.set_value();
    for (int tries = 0; tries < 1000; ++tries) {
        {
            std::lock_guard lock(mu);
            if (stuckOrder.size() == static_cast<std::size_t>(blockingThreads * 2)) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(stuckOrder.size(), static_cast<std::size_t>(blockingThreads * 2));
    for (std::size_t i = 0; i < stuckOrder.size(); ++i) EXPECT_EQ(stuckOrder[i], static_cast<int>(i));
}

TEST(BlockingPool, ResumesOnTheCallersThread) {
    asio::io_context ioc;
    blockingPool pool;
    std::thread::id callerThread, workThread, resumedThread;
    int value = 0;
    runOn(ioc, [&]() -> asio::awaitable<void> {
        callerThread = std::this_thread::get_id();
        auto work = blockingCall(pool.forFile("/some/file"), [&] {
            workThread = std::this_thread::get_id();
            return 42;
        });
        value = co_await std::move(work);
        resumedThread = std::this_thread::get_id();
    });
    EXPECT_EQ(value, 42);
    EXPECT_NE(workThread, callerThread);
    EXPECT_EQ(resumedThread, callerThread);
    pool.join(10s);
}

TEST(BlockingPool, StartedWorkRunsBeforeItIsAwaited) {
    asio::io_context ioc;
    blockingPool pool;
    std::promise<void> ranAhead;
    std::vector<int> values;
    runOn(ioc, [&]() -> asio::awaitable<void> {
        // The first ends before its wait; the second is awaited first.
        auto first = startBlocking(pool.forFile("/some/file"), [&] {
            ranAhead.set_value();
            return 1;
        });
        std::promise<void> release;
        auto second = startBlocking(pool.forFile(""), [released = release.get_future().share()] {
            released.wait();
            return 2;
        });
        if (ranAhead.get_future().wait_for(10s) != std::future_status::ready) co_return;
        // Its result follows its last statement on the pool's thread.
        for (int i = 0; i < 1000 && !first.ready(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(first.ready());
        asio::steady_timer soon(ioc, 50ms);
        soon.async_wait([&](auto) { release.set_value(); });
        auto awaitingSecond = second.wait();
        values.push_back(co_await std::move(awaitingSecond));
        auto awaitingFirst = first.wait();
        values.push_back(co_await std::move(awaitingFirst));
    });
    EXPECT_EQ(values, (std::vector<int>{2, 1}));
    pool.join(10s);
}

TEST(BlockingPool, OneResultResumesEveryWaiterOnItsOwnLoop) {
    // As the streams that follow one file share a look: two loops on two
    // threads await one result.
    blockingPool pool;
    std::promise<void> release;
    auto shared = startBlocking(pool.forFile("/followed.log"), [released = release.get_future().share()] {
        released.wait();
        return std::string("look");
    });
    asio::io_context loops[2];
    std::thread::id ranOn[2], resumedOn[2];
    std::string got[2];
    std::vector<std::future<void>> done;
    for (int i = 0; i < 2; ++i) {
        done.push_back(asio::co_spawn(
            loops[i],
            [&, i]() -> asio::awaitable<void> {
                ranOn[i] = std::this_thread::get_id();
                auto waiting = shared.wait();
                got[i] = co_await std::move(waiting);
                resumedOn[i] = std::this_thread::get_id();
            },
            asio::use_future));
    }
    std::thread second([&] { loops[1].run_for(20s); });
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    loops[0].run_for(20s);
    second.join();
    releaser.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(done[i].wait_for(0s), std::future_status::ready);
        EXPECT_EQ(got[i], "look");
        EXPECT_EQ(resumedOn[i], ranOn[i]);
    }
    EXPECT_NE(resumedOn[0], resumedOn[1]);
    EXPECT_TRUE(pool.join(10s));
}

TEST(BlockingPool, JoinGivesUpOnAStuckJobInTime) {
    // A job that never returns (a share that never answers) must not hold
    // up the end of the program past the patience. Its thread is left
    // behind with what it refers to; here it is released after the test.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::promise<void> began;
    auto pool = std::make_unique<blockingPool>();
    asio::post(pool->forFile("/stalled/file"), [released, &began] {
        began.set_value();
        released.wait();
    });
    ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool->join(200ms));
    pool.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    release->set_value();
}

TEST(Runtime, JoinEndsEveryThreadAndDropsWhatStillWaits) {
    auto threads = std::make_unique<runtime>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    // A timer that nobody cancels, on every loop, owned by its own wait:
    // the join does not wait for it, and the loop's end drops it unheard.
    auto arm = [&](asio::any_io_executor where) {
        auto t = std::make_shared<asio::steady_timer>(where, 1h);
        t->async_wait([ran, t](auto) { ++*ran; });
    };
    // And a coroutine on the control loop that waits for a job the pool
    // never begins: the pool's one thread is busy until after the join
    // has given up waiting for the loops.
    std::promise<void> posted;
    asio::post(threads->control(), [&] {
        arm(threads->control());
        for (std::size_t i = 0; i < threads->networkLoops(); ++i) arm(threads->networkLoop(i).get_executor());
        posted.set_value();
    });
    ASSERT_EQ(posted.get_future().wait_for(10s), std::future_status::ready);

    const auto start = std::chrono::steady_clock::now();
    threads->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    threads.reset();
    EXPECT_EQ(ran->load(), 0);
}

TEST(Runtime, JoinUnwindsACoroutineWhoseJobNeverBegan) {
    // The job waits behind one that ends only as the pool is stopped, so it
    // never begins; the coroutine that awaits it holds a strand of the pool
    // and is unwound on its own loop, before the loop and the pool go.
    auto threads = std::make_unique<runtime>();
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    struct onUnwind {
        std::shared_ptr<std::atomic<bool>> flag;
        ~onUnwind() { *flag = true; }
    };
    // The test's own handle of the strand goes before the pool does.
    auto turn = std::make_optional(threads->pool().forFile("/busy/file"));
    std::promise<void> busy;
    asio::post(*turn, [&busy] {
        busy.set_value();
        std::this_thread::sleep_for(300ms);
    });
    ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
    asio::co_spawn(
        threads->networkLoop(0),
        [turn = *turn, unwound]() -> asio::awaitable<void> {
            const onUnwind guard{unwound};
            const asio::any_io_executor heldStrand = turn;
            auto never = blockingCall(heldStrand, [] { return 1; });
            (void)co_await std::move(never);
        },
        asio::detached);
    std::this_thread::sleep_for(50ms);
    turn.reset();
    threads->join();
    threads.reset();
    EXPECT_TRUE(unwound->load());
}

#ifdef __linux__
// No thread of the runtime may be the one a stop signal is handed to: the
// tray takes SIGINT and SIGTERM on the main thread, and any other thread
// that took them would end the program on the spot.
TEST(Runtime, ThreadsTakeNoStopSignals) {
    // The process's threads, each with whether it blocks both stop signals.
    const auto threadsNow = [] {
        std::map<std::string, bool> out;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) != 0) continue;
                const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                out[task.path().filename().string()] =
                    (blocked & (1ull << (SIGTERM - 1))) && (blocked & (1ull << (SIGINT - 1)));
            }
        }
        return out;
    };
    const auto before = threadsNow();
    runtime threads;
    int started = 0;
    // Every thread the runtime started (a sanitizer's runtime may start one
    // of its own beside them) blocks them.
    for (const auto& [id, blocksStopSignals] : threadsNow()) {
        if (before.count(id)) continue;
        ++started;
        EXPECT_TRUE(blocksStopSignals) << "thread " << id << " takes stop signals";
    }
    EXPECT_GE(started, 1 + runtime::networkThreads + blockingThreads);
}
#endif
