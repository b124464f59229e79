// Threads that take no signals, on POSIX systems.
#include "platform/threads.hpp"

#include <csignal>
#include <pthread.h>

namespace halvoren::platform {

std::thread startThreadWithoutSignals(std::function<void()> run) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread t(std::move(run)); // a thread starts with the mask of its creator
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
}

} // namespace halvoren::platform
