// The pool for blocking work: one stuck file holds its own queue only, work in
// one queue keeps its order, and a coroutine resumes on its own executor.
#include "service/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace halvoren;
using namespace std::chrono_literals;

TEST(BlockingPool, StuckFileHoldsOnlyItsQueue) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<int> stuckOrder;
    // More stuck jobs on one file than the pool has threads: they wait in
    // the file's queue and take one thread.
    for (int i = 0; i < blockingThreads * 2; ++i) {
        runInFileQueue("/stalled/share/report.pdf", [&, i, released] {
            released.wait();
            std::lock_guard lock(mu);
            stuckOrder.push_back(i);
        });
    }
    std::vector<std::future<void>> others;
    for (int i = 0; i < 20; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        others.push_back(done->get_future());
        runInFileQueue(i % 2 ? "" : "/other/file-" + std::to_string(i % 4), [done] { done->set_value(); });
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
    // The pool posts the result to this context and may still be returning
    // from that post when the coroutine has ended: the context outlives it.
    static asio::io_context& ioc = *new asio::io_context;
    ioc.restart();
    std::thread::id callerThread, workThread, resumedThread;
    int value = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            callerThread = std::this_thread::get_id();
            auto work = blockingCall("/some/file", [&] {
                workThread = std::this_thread::get_id();
                return 42;
            });
            value = *co_await std::move(work);
            resumedThread = std::this_thread::get_id();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc.run();
    EXPECT_EQ(value, 42);
    EXPECT_NE(workThread, callerThread);
    EXPECT_EQ(resumedThread, callerThread);
}

TEST(BlockingPool, StartedWorkRunsBeforeItIsAwaited) {
    static asio::io_context& ioc = *new asio::io_context;
    ioc.restart();
    std::promise<void> ranAhead;
    std::vector<int> values;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            // The first ends before its await; the second is awaited first.
            auto first = startBlockingCall("/some/file", [&] {
                ranAhead.set_value();
                return 1;
            });
            std::promise<void> release;
            auto second = startBlockingCall("", [released = release.get_future().share()] {
                released.wait();
                return 2;
            });
            if (ranAhead.get_future().wait_for(10s) != std::future_status::ready) co_return;
            asio::steady_timer soon(ioc, 50ms);
            soon.async_wait([&](auto) { release.set_value(); });
            auto awaitingSecond = awaitStarted(std::move(second));
            values.push_back(co_await std::move(awaitingSecond));
            auto awaitingFirst = awaitStarted(std::move(first));
            values.push_back(co_await std::move(awaitingFirst));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc.run();
    EXPECT_EQ(values, (std::vector<int>{2, 1}));
}
