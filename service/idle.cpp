// The activity clock, and the idle monitor that ends a companion nobody
// talks to.
#include "service/idle.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "service/use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace halvoren {

namespace asio = boost::asio;

void idleWatch::touch() {
    std::lock_guard lock(mu);
    lastSeen = now();
}

idleWatch::clock::duration idleWatch::idleFor() const {
    std::lock_guard lock(mu);
    return now() - lastSeen;
}

void startIdleMonitor(const asio::any_io_executor& where, std::shared_ptr<idleWatch> idle, std::function<void()> quit,
                      std::chrono::nanoseconds timeout, std::chrono::nanoseconds period) {
    asio::co_spawn(
        where,
        [idle = std::move(idle), quit = std::move(quit), timeout, period]() -> asio::awaitable<void> {
            using steady = std::chrono::steady_clock;
            asio::steady_timer ticker(co_await asio::this_coro::executor);
            auto next = steady::now() + period;
            for (;;) {
                ticker.expires_at(next);
                if (auto [ec] = co_await ticker.async_wait(useTuple); ec) co_return;
                // Ticks that were missed while the monitor was late are
                // dropped, not delivered one after another.
                const auto now = steady::now();
                next += std::chrono::duration_cast<steady::duration>(period);
                while (next <= now) next += std::chrono::duration_cast<steady::duration>(period);
                if (idle->idleFor() > timeout) {
                    logf("idle for %s, shutting down", timeout);
                    quit();
                    co_return;
                }
            }
        },
        asio::detached);
}

} // namespace halvoren
