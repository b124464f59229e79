// Opening with the desktop's default handler through xdg-open. What xdg-open
// writes goes to the log, as one line, when it fails, and never to the
// terminal: where no browser is found it names every one it tried.
#include "platform/opener.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/posix/spawn.hpp"
#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvoren::platform {
namespace {

// The most of xdg-open's output that a log line keeps: the end, where it
// says why it gave up.
constexpr std::size_t keptOutput = 1024;

// How xdg-open ended, as the reason of a failure, or nothing when it opened
// the target.
fault outcome(int status, std::string_view said) {
    said = trimEnd(said, " \t\r\n");
    std::string how;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        how = format("xdg-open ended with status %d", WEXITSTATUS(status));
    } else {
        how = format("xdg-open was ended by signal %d", WTERMSIG(status));
    }
    if (said.empty()) return error{how};
    if (said.size() > keptOutput) said = said.substr(said.size() - keptOutput);
    return errorf("%s: %q", how, said);
}

// Appends what the pipe holds to `said` (keeping its end) and tells whether
// the pipe is still open. The pipe does not block: with `wait`, this waits
// for one read's worth first.
bool readSome(int output, std::string& said, bool wait) {
    char buffer[4096];
    for (;;) {
        if (wait) {
            pollfd fd{output, POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
        }
        const ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
            if (said.size() > 2 * keptOutput) said.erase(0, said.size() - keptOutput);
            if (wait) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Reads what xdg-open writes until it has ended, collects its status and
// logs a failure. A browser that xdg-open started may hold the pipe for as
// long as it runs: after xdg-open has ended, the pipe is drained to its end,
// unread, so that such a browser never blocks on it.
void watch(pid_t pid, int output, std::string target) {
    // Readable once xdg-open has ended; without it (an old kernel) the pipe
    // is looked at four times a second meanwhile.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::string said;
    bool open = true;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, open ? WNOHANG : 0);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (r != 0 || !open) continue;
        pollfd fds[2] = {{output, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 250) > 0 && fds[0].revents != 0)
            open = readSome(output, said, false);
    }
    // What it wrote just before it ended is in the pipe already.
    if (open) open = readSome(output, said, false);
    if (const fault f = outcome(status, said)) logf("could not open %q: %v", target, *f);
    std::string ignored;
    while (open) {
        open = readSome(output, ignored, true);
        ignored.clear();
    }
    if (ended >= 0) ::close(ended);
    ::close(output);
}

} // namespace

fault openWithDefaultHandler(const std::string& target) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return sysError("start", "xdg-open", errno);
    // Only this end does not block: xdg-open and what it starts write as usual.
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    const auto pid = startWithOutputTo("xdg-open", {target}, pipeFds[1]);
    ::close(pipeFds[1]);
    if (!pid) {
        ::close(pipeFds[0]);
        return pid.err();
    }
    std::thread(watch, *pid, pipeFds[0], target).detach();
    return std::nullopt;
}

} // namespace halvoren::platform
