// The activity clock, and the idle monitor that ends a companion nobody
// talks to.
#include "service/idle.hpp"

#include "base/format.hpp"
#include "base/log.hpp"

#include <thread>

namespace halvoren {

void idleWatch::touch() {
    std::lock_guard lock(mu);
    lastSeen = now();
}

idleWatch::clock::duration idleWatch::idleFor() const {
    std::lock_guard lock(mu);
    return now() - lastSeen;
}

void startIdleMonitor(std::shared_ptr<idleWatch> idle, std::function<void()> quit, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds period) {
    // The monitor lives until it has called quit; a run that never idles out
    // keeps it sleeping until the process ends.
    std::thread([idle = std::move(idle), quit = std::move(quit), timeout, period] {
        using steady = std::chrono::steady_clock;
        auto next = steady::now() + period;
        for (;;) {
            std::this_thread::sleep_until(next);
            // Ticks that were missed while the monitor was late are dropped,
            // not delivered one after another.
            const auto now = steady::now();
            next += period;
            while (next <= now) next += period;
            if (idle->idleFor() > timeout) {
                logf("idle for %s, shutting down", timeout);
                quit();
                return;
            }
        }
    }).detach();
}

} // namespace halvoren
