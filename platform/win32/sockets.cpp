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

std::intptr_t acceptConnection(std::intptr_t listener, void* address, std::size_t& length, int& error) {
    int size = static_cast<int>(length);
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), static_cast<sockaddr*>(address), &size);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return -1;
    }
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        error = WSAGetLastError();
        closesocket(s);
        return -1;
    }
    prepareAcceptedSocket(static_cast<std::intptr_t>(s));
    length = static_cast<std::size_t>(size);
    return static_cast<std::intptr_t>(s);
}

void closeSocket(std::intptr_t nativeSocket) { closesocket(static_cast<SOCKET>(nativeSocket)); }

const bool socketsMoveBetweenLoops = false;

const bool writeAnswersAtOnce = false;

const int lastWriteFlags = 0;

std::string systemErrorText(int code) { return systemMessage(static_cast<DWORD>(code)); }

} // namespace halvoren::platform
