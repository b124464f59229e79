// Listening-socket options on POSIX systems.
#include "platform/sockets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <system_error>
#include <sys/socket.h>
#include <unistd.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    const int fd = static_cast<int>(nativeSocket);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void prepareAcceptedSocket(std::intptr_t) {}

std::intptr_t acceptConnection(std::intptr_t listener, void* address, std::size_t& length, int& error) {
    auto size = static_cast<socklen_t>(length);
    int fd;
    do {
        fd = ::accept4(static_cast<int>(listener), static_cast<sockaddr*>(address), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    length = size;
    return fd;
}

void closeSocket(std::intptr_t nativeSocket) { ::close(static_cast<int>(nativeSocket)); }

const bool socketsMoveBetweenLoops = true;

const bool writeAnswersAtOnce = true;

#ifdef MSG_MORE
const int lastWriteFlags = MSG_MORE;
#else
const int lastWriteFlags = 0;
#endif

std::string systemErrorText(int code) { return std::generic_category().message(code); }

} // namespace halvoren::platform
