// The Linux tray's loop on the main thread: it sleeps until the session bus
// or another thread (through the wake-up) has something for it, dispatches
// what came in, and has the tray announce its changes. The stop signals go
// to a thread of their own.
#pragma once

#include "base/error.hpp"
#include "platform/linux/dbus.hpp"

#include <atomic>
#include <functional>

namespace halvoren::platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from then on, and hands each to `onInterrupt` on a thread of its
// own: no handler runs inside whatever the other threads are doing.
void takeStopSignals(std::function<void()> onInterrupt);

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

struct busLoop {
    sd_bus* bus = nullptr;
    const loopWakeup* wakeup = nullptr;
    std::function<bool()> ended;    // asked after what came in is dispatched
    std::function<void()> announce; // then called, before the loop flushes and sleeps
};

// Runs until `ended` says so (true), or until the connection fails (false,
// after a log line).
bool runBusLoop(const busLoop& loop);

} // namespace halvoren::platform
