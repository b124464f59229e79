// The activity clock, and the idle monitor that ends a companion nobody
// talks to.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace halvoren {

// The activity clock, on a monotonic clock. `now` can be replaced by tests.
struct idleWatch {
    using clock = std::chrono::steady_clock;

    mutable std::mutex mu;
    std::function<clock::time_point()> now = [] { return clock::now(); };
    clock::time_point lastSeen = now();

    void touch();
    clock::duration idleFor() const;
};

inline constexpr std::chrono::minutes idleTimeout{10};
inline constexpr std::chrono::seconds idlePollPeriod{30};

// Starts an idle monitor: a timer on `where` (the program's own loop). It
// ticks every `period`; at the first tick where the watch has been idle for
// more than `timeout` it logs "idle for 10m0s, shutting down" (the timeout,
// printed as a duration), calls `quit` and ends. It also ends, unheard, with
// its loop. A run wants one: the core starts it once.
void startIdleMonitor(const boost::asio::any_io_executor& where, std::shared_ptr<idleWatch> idle,
                      std::function<void()> quit, std::chrono::nanoseconds timeout = idleTimeout,
                      std::chrono::nanoseconds period = idlePollPeriod);

} // namespace halvoren
