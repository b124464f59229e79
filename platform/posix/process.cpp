// Starting programs and finding the program's own path on POSIX systems.
#include "platform/process.hpp"

#include "platform/posix/spawn.hpp"
#include "platform/posix/syserror.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvoren::platform {

namespace {

// Starts `program`, not waiting for it. Its standard output and error are
// this process's own, the null device (`toNullDevice`), or `outputFd` when
// that is not -1.
result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int outputFd,
                    bool toNullDevice) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int err = posix_spawn_file_actions_init(&actions)) return sysError("start", program, err);
    // The child gets our standard output and error, the null device as input,
    // and nothing else: a listening socket inherited by a browser would keep
    // the port taken after this process ends.
    int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0 && toNullDevice)
        err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err == 0 && outputFd >= 0) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    if (err == 0 && (toNullDevice || outputFd >= 0))
        err = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The program ignores SIGPIPE for its log; a started program gets the
    // default action back, as it would from a shell.
    posix_spawnattr_t attributes;
    if (const int e = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return sysError("start", program, e);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (err == 0) err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    if (err == 0) {
        err = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return sysError("start", program, err);
    return pid;
}

} // namespace

fault startProcess(const std::string& program, const std::vector<std::string>& args, standardHandles handles) {
    const auto pid = spawn(program, args, -1, handles == standardHandles::none);
    if (!pid) return pid.err();
    // Nobody waits for the child, but its exit status must be collected or it
    // stays a zombie for as long as this process lives.
    std::thread([pid = *pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

result<pid_t> startWithOutputTo(const std::string& program, const std::vector<std::string>& args, int outputFd) {
    return spawn(program, args, outputFd, false);
}

result<std::string> ownExecutablePath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

result<std::string> resolveLinks(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return sysError("realpath", path, errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string systemProgramFolder() { return ""; }

} // namespace halvoren::platform
