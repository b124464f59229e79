// The Linux tray's loop on the main thread: it sleeps until the session bus,
// another thread or a stop signal (through the wake-up) has something for
// it, dispatches what came in, and has the tray announce its changes.
// Without a bus, the headless loop does the same for the wake-up alone.
#pragma once

#include "base/error.hpp"
#include "platform/linux/dbus.hpp"

#include <atomic>
#include <functional>

namespace halvoren::platform {

// Wakes the loop from any thread: an eventfd that the loop polls beside the
// bus. Once open it stays open for the life of the process, since other
// threads may still wake a loop that has ended.
class loopWakeup {
public:
    fault open();
    void wake() const; // does nothing before open
    void drain() const;
    int fd() const { return fd_.load(); }

private:
    std::atomic<int> fd_{-1};
};

// From now on SIGINT and SIGTERM wake `wakeup` (open, and open for the life
// of the process), and the loop that wakes hands them on. The handler only
// notes the signal and writes to the wake-up, which is safe in whatever
// thread the system picks for it; it restarts the system calls it
// interrupts where the system can. A signalfd would need the signals blocked
// in every thread of the process, the pool's among them, which are started
// before the tray.
fault catchStopSignals(const loopWakeup& wakeup);

// True once for the stop signals that came since the last call.
bool takeStopSignal();

struct busLoop {
    sd_bus* bus = nullptr;
    const loopWakeup* wakeup = nullptr;
    std::function<void()> onStopSignal; // after what came in is dispatched, for a signal that came
    std::function<bool()> ended;        // then asked
    std::function<void()> announce;     // then called, before the loop flushes and sleeps
};

// Runs until `ended` says so (true), or until the connection fails (false,
// after a log line).
bool runBusLoop(const busLoop& loop);

// The loop without a session bus: sleeps until woken, hands a stop signal
// to `onStopSignal`, and returns once `ended` says so. It works with a
// wake-up that is not open too, more slowly.
void runHeadlessLoop(const loopWakeup& wakeup, const std::function<void()>& onStopSignal,
                     const std::function<bool()>& ended);

} // namespace halvoren::platform
