// Listening-socket options on Windows.
#include "platform/sockets.hpp"

#include <winsock2.h>

#include "platform/win32/winerror.hpp"

namespace halvoren::platform {

namespace {

// Sockets are inheritable handles by default; a started browser helper
// would keep the listening port open after the program has ended.
void keepFromChildren(std::intptr_t nativeSocket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

void prepareListenSocket(std::intptr_t nativeSocket) {
    // No address option at all: Windows already refuses a second listener on
    // a bound port, and lets a restart bind over closing connections.
    keepFromChildren(nativeSocket);
}

void prepareAcceptedSocket(std::intptr_t nativeSocket) {
    keepFromChildren(nativeSocket);
    const BOOL on = TRUE;
    setsockopt(static_cast<SOCKET>(nativeSocket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

std::intptr_t shareListenSocket(std::intptr_t) { return -1; }

const bool writeAnswersAtOnce = false;

const int lastWriteFlags = 0;

std::string systemErrorText(int code) { return systemMessage(static_cast<DWORD>(code)); }

} // namespace halvoren::platform
