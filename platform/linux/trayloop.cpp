// The Linux tray's bus loop, the loop without a bus, their wake-up and the
// handler that turns the stop signals into a wake-up.
#include "platform/linux/trayloop.hpp"

#include "base/log.hpp"
#include "platform/posix/syserror.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace halvoren::platform {

namespace {

// What the signal handler touches: lock-free atomics alone are safe there.
std::atomic<bool> stopSignalled{false};
std::atomic<int> stopWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void noteStopSignal(int) {
    const int saved = errno;
    stopSignalled.store(true);
    const std::uint64_t one = 1;
    if (const int fd = stopWakeFd.load(); fd >= 0) (void)!write(fd, &one, sizeof one);
    errno = saved;
}

} // namespace

fault catchStopSignals(const loopWakeup& wakeup) {
    stopWakeFd.store(wakeup.fd());
    struct sigaction action = {};
    action.sa_handler = noteStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM}) {
        if (sigaction(sig, &action, nullptr) != 0) return sysError("sigaction", "", errno);
    }
    return std::nullopt;
}

bool takeStopSignal() { return stopSignalled.exchange(false); }

fault loopWakeup::open() {
    if (fd_.load() >= 0) return std::nullopt;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return busError("eventfd", -errno);
    fd_.store(fd);
    return std::nullopt;
}

void loopWakeup::wake() const {
    const int fd = fd_.load();
    if (fd >= 0) (void)eventfd_write(fd, 1);
}

void loopWakeup::drain() const {
    eventfd_t ignored;
    (void)eventfd_read(fd_.load(), &ignored);
}

namespace {

// How long poll may sleep before sd-bus has a timeout to handle (a method
// call's reply that does not come): -1 for as long as it takes.
result<int> pollTimeoutMs(sd_bus* bus) {
    std::uint64_t until = 0;
    const int r = sd_bus_get_timeout(bus, &until);
    if (r < 0) return busError("sd_bus_get_timeout", r);
    if (until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
    return until <= nowUs ? 0 : int(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
}

// One round: dispatch what came in, announce the changes, send, and sleep
// until there is more. True once the tray has ended.
result<bool> runRound(const busLoop& loop) {
    int r;
    while ((r = sd_bus_process(loop.bus, nullptr)) > 0) {
    }
    if (r < 0) return busError("sd_bus_process", r);
    if (takeStopSignal() && loop.onStopSignal) loop.onStopSignal();
    if (loop.ended()) return true;
    loop.announce();
    r = sd_bus_flush(loop.bus);
    if (r < 0) return busError("sd_bus_flush", r);
    const int busFd = sd_bus_get_fd(loop.bus);
    if (busFd < 0) return busError("sd_bus_get_fd", busFd);
    const int events = sd_bus_get_events(loop.bus);
    if (events < 0) return busError("sd_bus_get_events", events);
    const result<int> timeoutMs = pollTimeoutMs(loop.bus);
    if (!timeoutMs) return timeoutMs.err();
    pollfd fds[2] = {{busFd, short(events), 0}, {loop.wakeup->fd(), POLLIN, 0}};
    if (poll(fds, 2, *timeoutMs) < 0 && errno != EINTR) return busError("poll", -errno);
    if (fds[1].revents & POLLIN) loop.wakeup->drain();
    return false;
}

} // namespace

bool runBusLoop(const busLoop& loop) {
    for (;;) {
        const result<bool> ended = runRound(loop);
        if (!ended) {
            logf("the tray lost the session bus: %v", ended.err());
            return false;
        }
        if (*ended) return true;
    }
}

void runHeadlessLoop(const loopWakeup& wakeup, const std::function<void()>& onStopSignal,
                     const std::function<bool()>& ended) {
    for (;;) {
        if (takeStopSignal() && onStopSignal) onStopSignal();
        if (ended()) return;
        // A wake-up that could not be opened (fd -1) is never ready: the
        // loop then looks again every 200 ms.
        pollfd woken = {wakeup.fd(), POLLIN, 0};
        if (poll(&woken, 1, woken.fd >= 0 ? -1 : 200) > 0 && (woken.revents & POLLIN)) wakeup.drain();
    }
}

} // namespace halvoren::platform
