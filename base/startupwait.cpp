// One watcher thread for the start-up waits of the process, there while any
// is pending: it sleeps until the earliest patience runs out and then writes
// that wait's line.
#include "base/startupwait.hpp"

#include "base/log.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

namespace halvoren {
namespace {

// Starts `run` on a thread that takes no signals. The program's stop signals
// (SIGINT, SIGTERM) are for the thread that the tray sets aside for them,
// which asks the program to quit; a signal the system handed to this thread
// instead would take its default action and end the program on the spot.
template <class Run>
void startWithoutSignals(Run run) {
#ifndef _WIN32
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(std::move(run)).detach(); // the thread starts with the mask of its creator
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#else
    std::thread(std::move(run)).detach();
#endif
}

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
                // Nothing left to watch: the thread ends, and the next wait
                // starts another.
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
        startWithoutSignals([&w] { w.run(); });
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
