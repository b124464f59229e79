// Listening-socket options on POSIX systems.
#include "platform/sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <system_error>
#include <sys/socket.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    const int fd = static_cast<int>(nativeSocket);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void prepareAcceptedSocket(std::intptr_t) {}

std::intptr_t shareListenSocket(std::intptr_t nativeSocket) {
    return ::fcntl(static_cast<int>(nativeSocket), F_DUPFD_CLOEXEC, 0);
}

const bool writeAnswersAtOnce = true;

#ifdef MSG_MORE
const int lastWriteFlags = MSG_MORE;
#else
const int lastWriteFlags = 0;
#endif

std::string systemErrorText(int code) { return std::generic_category().message(code); }

} // namespace halvoren::platform
