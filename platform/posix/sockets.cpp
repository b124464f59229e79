// Listening-socket options on POSIX systems.
#include "platform/sockets.hpp"

#include <sys/socket.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    const int on = 1;
    ::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

} // namespace halvoren::platform
