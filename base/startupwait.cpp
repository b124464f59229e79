// One watcher thread for the start-up waits of the process, there while any
// is pending: it sleeps until the earliest patience runs out and then writes
// that wait's line.
#include "base/startupwait.hpp"

#include "base/log.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace halvoren {
namespace {

using clock = std::chrono::steady_clock;

struct pendingWait {
    std::string what;
    std::chrono::milliseconds patience;
    clock::time_point logAt;
};

struct watcher {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::uint64_t, pendingWait> waits;
    std::uint64_t nextId = 1;
    bool running = false;

    void run() {
        std::unique_lock lock(mu);
        for (;;) {
            auto due = waits.end();
            for (auto it = waits.begin(); it != waits.end(); ++it)
                if (due == waits.end() || it->second.logAt < due->second.logAt) due = it;
            if (due == waits.end()) {
                // Nothing left to watch: the thread ends at once, and the
                // next wait starts another. It must not linger: it starts
                // before the tray blocks SIGINT and SIGTERM for its own
                // thread to take, so while it lives those signals would end
                // the program instead of asking it to quit.
                running = false;
                return;
            }
            // A copy: the wait may end, and its entry go, while this sleeps.
            const clock::time_point logAt = due->second.logAt;
            if (clock::now() < logAt) {
                changed.wait_until(lock, logAt);
                continue;
            }
            const pendingWait w = std::move(due->second);
            waits.erase(due); // one line per wait
            lock.unlock();
            logf("still waiting after %v for %s", w.patience, w.what);
            lock.lock();
        }
    }
};

// Never destroyed: the watcher thread may still wait on it while the
// program ends.
watcher& theWatcher() {
    static watcher* w = new watcher;
    return *w;
}

} // namespace

startupWait::startupWait(std::string what, std::chrono::milliseconds patience) {
    watcher& w = theWatcher();
    std::lock_guard lock(w.mu);
    id_ = w.nextId++;
    w.waits.emplace(id_, pendingWait{std::move(what), patience, clock::now() + patience});
    if (!w.running) {
        w.running = true;
        std::thread([&w] { w.run(); }).detach();
    }
    w.changed.notify_one();
}

startupWait::~startupWait() {
    watcher& w = theWatcher();
    std::lock_guard lock(w.mu);
    w.waits.erase(id_);
    w.changed.notify_one();
}

} // namespace halvoren
