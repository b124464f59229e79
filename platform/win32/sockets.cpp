// Listening-socket options on Windows.
#include "platform/sockets.hpp"

#include <winsock2.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on);
}

} // namespace halvoren::platform
