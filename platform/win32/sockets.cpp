// Listening-socket options on Windows.
#include "platform/sockets.hpp"

#include <winsock2.h>
#include <windows.h>

namespace halvoren::platform {

void prepareListenSocket(std::intptr_t nativeSocket) {
    BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on);
    prepareAcceptedSocket(nativeSocket);
}

void prepareAcceptedSocket(std::intptr_t nativeSocket) {
    // Sockets are inheritable handles by default; a started browser helper
    // would keep the listening port open after the program has ended.
    SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace halvoren::platform
