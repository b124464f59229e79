// Listening-socket options on POSIX systems.
#include "platform/sockets.hpp"

#include <fcntl.h>
#include <system_error>
#include <sys/socket.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    const int on = 1;
    ::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    prepareAcceptedSocket(nativeSocket);
}

void prepareAcceptedSocket(std::intptr_t nativeSocket) {
    ::fcntl(static_cast<int>(nativeSocket), F_SETFD, FD_CLOEXEC);
}

const bool writeAnswersAtOnce = true;

std::string systemErrorText(int code) { return std::generic_category().message(code); }

} // namespace halvoren::platform
