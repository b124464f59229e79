// The Linux tray's loop without a bus, with real stop signals sent to the
// process: each reaches the loop's thread as one call, whichever thread the
// system gave it to, and the loop ends when it is woken to end.
#include "platform/linux/trayloop.hpp"
#include "tests/unit/testutil.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace halvoren;
using namespace std::chrono_literals;

TEST(TrayLoop, StopSignalsReachTheHeadlessLoop) {
    struct {
        const char* name;
        bool wakeupOpen; // without it the loop looks every 200 ms
        std::vector<int> signals;
    } cases[] = {
        {"none: ended by the wake-up alone", true, {}},
        {"SIGTERM", true, {SIGTERM}},
        {"SIGINT", true, {SIGINT}},
        {"one after the other", true, {SIGTERM, SIGINT, SIGTERM}},
        {"without a wake-up", false, {SIGTERM, SIGINT}},
    };
    for (const auto& c : cases) {
        platform::loopWakeup wakeup;
        if (c.wakeupOpen) {
            ASSERT_FALSE(wakeup.open()) << c.name;
        }
        ASSERT_FALSE(platform::catchStopSignals(wakeup)) << c.name;
        (void)platform::takeStopSignal(); // none left from the case before

        const std::thread::id loopThread = std::this_thread::get_id();
        std::atomic<int> stops{0};
        std::atomic<bool> offTheLoop{false}, ended{false}, eachHandedOn{true};
        std::thread sender([&] {
            for (const int sig : c.signals) {
                const int before = stops.load();
                kill(getpid(), sig); // to the process: any thread may take it
                if (!testutil::eventually([&] { return stops.load() == before + 1; })) {
                    eachHandedOn.store(false);
                    break;
                }
            }
            ended.store(true);
            wakeup.wake();
        });
        platform::runHeadlessLoop(
            wakeup,
            [&] {
                if (std::this_thread::get_id() != loopThread) offTheLoop.store(true);
                ++stops;
            },
            [&] { return ended.load(); });
        sender.join();
        EXPECT_TRUE(eachHandedOn.load()) << c.name << ": a signal did not reach the loop";
        EXPECT_EQ(stops.load(), static_cast<int>(c.signals.size())) << c.name;
        EXPECT_FALSE(offTheLoop.load()) << c.name << ": a stop signal was handed on off the loop's thread";
    }
}
