// The tray menu's click rule on a real loop: kept before the start, dropped
// while the action runs, nothing on a greyed item, once for Quit; clicks
// from other threads, and an action busy with work on the blocking pool.
#include "service/blocking.hpp"
#include "shell/menu_clicks.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace halvoren;
using namespace std::chrono_literals;

namespace {

// An action that counts its runs and then waits until the test ends it.
struct heldAction {
    int runs = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> held; // one per run, in order

    menuAction action() {
        return [this] { return run(this); };
    }

    static asio::awaitable<void> run(heldAction* self) {
        ++self->runs;
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        self->held.push_back(timer);
        boost::system::error_code ignored;
        auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(waiting);
    }

    // Ends the runs that wait now.
    void finish() {
        for (auto& timer : held) timer->cancel();
    }
};

// What the threaded tests' actions share with the test.
struct watchedRuns {
    std::thread::id loopThread;
    std::atomic<int> runs{0};
    std::atomic<bool> offTheLoop{false};
    std::promise<void> firstRun;
    std::shared_future<void> released; // the user closes the dialog
};

// Runs until `released`, waiting on a timer so that the loop stays free.
asio::awaitable<void> runUntilReleased(watchedRuns* w) {
    if (std::this_thread::get_id() != w->loopThread) w->offTheLoop.store(true);
    if (w->runs.fetch_add(1) == 0) w->firstRun.set_value();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (w->released.wait_for(0s) != std::future_status::ready) {
        pause.expires_after(5ms);
        auto pausing = pause.async_wait(asio::use_awaitable);
        co_await std::move(pausing);
    }
}

// Holds a thread of the pool until `released`, as a file dialog does.
asio::awaitable<void> blockOnPoolUntilReleased(blockingPool* pool, watchedRuns* w) {
    auto waiting = blockingCall(pool->forFile(""), [w] {
        w->runs.fetch_add(1);
        w->released.wait();
        return true;
    });
    (void)co_await std::move(waiting);
}

} // namespace

// Each step is run to its end on the loop before the next one comes, as a
// user's clicks come one after the other.
TEST(MenuClicks, RuleForEachSequence) {
    struct {
        const char* name;
        std::vector<std::string> steps; // click, start, startOnce, grey, finish
        int runs;
    } cases[] = {
        {"nothing clicked, nothing runs", {"start"}, 0},
        {"a click once started runs the action", {"start", "click"}, 1},
        {"a click before the start is kept for it", {"click", "start"}, 1},
        {"clicks before the start are kept as one", {"click", "click", "click", "start"}, 1},
        {"a click while the action runs is dropped", {"start", "click", "click", "click"}, 1},
        {"a dropped click is not kept for later", {"start", "click", "click", "finish"}, 1},
        {"a click after the action ended runs it again", {"start", "click", "finish", "click"}, 2},
        {"a kept click then a later one", {"click", "start", "finish", "click", "finish", "click"}, 3},
        {"a click on a greyed item does nothing", {"start", "grey", "click"}, 0},
        {"greying drops a kept click", {"click", "grey", "start"}, 0},
        {"greying a never started item", {"grey", "click", "start", "click"}, 0},
        {"greying while it runs: that run ends, no other", {"start", "click", "grey", "finish", "click"}, 1},
        {"a second start changes nothing", {"start", "click", "start", "click"}, 1},
        {"once: the first click alone", {"startOnce", "click", "finish", "click", "click"}, 1},
        {"once: a kept click is that one", {"click", "startOnce", "finish", "click"}, 1},
        {"once: dropped while it runs too", {"startOnce", "click", "click"}, 1},
    };
    for (const auto& c : cases) {
        asio::io_context loop;
        heldAction held;
        const auto clicks = menuItemClicks::make(loop.get_executor());
        for (const std::string& step : c.steps) {
            if (step == "click") clicks->click();
            else if (step == "start") clicks->start(held.action());
            else if (step == "startOnce") clicks->start(held.action(), menuRuns::once);
            else if (step == "grey") clicks->grey();
            else if (step == "finish") held.finish();
            else FAIL() << c.name << ": no step " << step;
            loop.restart();
            loop.poll();
        }
        EXPECT_EQ(held.runs, c.runs) << c.name;
        held.finish(); // lets the loop's last run end before it goes
        loop.restart();
        loop.poll();
    }
}

// The tray's thread clicks while the loop runs on a thread of its own: the
// action runs on the loop's thread, once for all the clicks that came while
// it ran, and again for a click after it ended.
TEST(MenuClicks, ClicksFromOtherThreadsWhileTheLoopRuns) {
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread loopThread([&loop] { loop.run(); });
    watchedRuns w;
    w.loopThread = loopThread.get_id();
    std::promise<void> release;
    w.released = release.get_future().share();
    const auto clicks = menuItemClicks::make(loop.get_executor());
    clicks->start([&w] { return runUntilReleased(&w); });

    clicks->click();
    ASSERT_EQ(w.firstRun.get_future().wait_for(5s), std::future_status::ready) << "the click ran nothing";
    std::vector<std::thread> trays;
    for (int t = 0; t < 4; ++t) {
        trays.emplace_back([&clicks] {
            for (int i = 0; i < 200; ++i) clicks->click();
        });
    }
    for (auto& t : trays) t.join();
    std::this_thread::sleep_for(50ms); // the posted clicks reach the loop while the action still runs
    EXPECT_EQ(w.runs.load(), 1) << "a click while the action ran was not dropped";
    release.set_value();

    // Once the run has ended, one more click runs it again.
    EXPECT_TRUE(testutil::eventually([&] {
        clicks->click();
        return w.runs.load() >= 2;
    })) << "a click after the run ended did not run it again";
    EXPECT_FALSE(w.offTheLoop.load()) << "an action ran off the loop's thread";

    work.reset();
    loop.stop();
    loopThread.join();
}

// An action that waits for blocking work stays busy until that work is done:
// a click while the work runs on the pool is dropped.
TEST(MenuClicks, BusyWhileItsBlockingWorkRuns) {
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread loopThread([&loop] { loop.run(); });
    blockingPool pool(2);
    watchedRuns w;
    std::promise<void> release;
    w.released = release.get_future().share();
    const auto clicks = menuItemClicks::make(loop.get_executor());
    clicks->start([&pool, &w] { return blockOnPoolUntilReleased(&pool, &w); });

    clicks->click();
    ASSERT_TRUE(testutil::eventually([&] { return w.runs.load() == 1; })) << "the click started no work";
    for (int i = 0; i < 5; ++i) clicks->click();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.runs.load(), 1) << "a click while the work ran started more";
    release.set_value();
    EXPECT_TRUE(testutil::eventually([&] {
        clicks->click();
        return w.runs.load() >= 2;
    })) << "the item stayed busy after its work ended";

    // The pool's jobs end before the loop they resume; one that never began
    // (a click's run queued as the pool stopped) lets its coroutine go, to be
    // unwound on the loop, which then runs out of work.
    EXPECT_TRUE(pool.join(5s));
    pool.dropWaitingJobs();
    work.reset();
    loopThread.join();
}
