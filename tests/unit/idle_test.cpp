// The activity clock and the idle monitor.
#include "service/idle.hpp"
#include "service/runtime.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace halvoren;
using namespace std::chrono_literals;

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

} // namespace

TEST(Idle, WatchMeasuresFromLastTouch) {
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

TEST(Idle, MonitorQuitsOnlyAfterMoreThanTheTimeout) {
    auto idle = std::make_shared<idleWatch>();
    fakeClock clock;
    clock.install(*idle);
    auto quits = std::make_shared<std::atomic<int>>(0);
    const auto period = 20ms;
    runtime threads;
    startIdleMonitor(threads.control(), idle, [quits] { ++*quits; }, idleTimeout, period);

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
    ASSERT_TRUE(testutil::eventually([&] { return quits->load() > 0; }, 2000ms)) << "the monitor never quit";
    // The monitor ends after quitting: no second quit.
    std::this_thread::sleep_for(period * 5);
    EXPECT_EQ(quits->load(), 1);
}

TEST(Idle, MonitorFirstTickComesOnePeriodAfterStart) {
    auto idle = std::make_shared<idleWatch>();
    fakeClock clock;
    clock.install(*idle);
    clock.advance(idleTimeout + 1s);
    auto quitAt = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto period = 300ms;
    const auto started = std::chrono::steady_clock::now();
    runtime threads;
    startIdleMonitor(threads.control(), idle, [quitAt, started] {
        *quitAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count();
    }, idleTimeout, period);
    ASSERT_TRUE(testutil::eventually([&] { return quitAt->load() > 0; }, 3000ms));
    EXPECT_GE(quitAt->load(), 290);
    EXPECT_LT(quitAt->load(), 2000);
}
