// Listening-socket options that differ between systems.
#pragma once

#include <cstdint>

namespace halvoren::platform {

// Prepares a freshly opened, not yet bound listening socket so that binding
// fails while another socket listens on the same address and port. On
// Windows that means SO_EXCLUSIVEADDRUSE and never SO_REUSEADDR (which would
// let another program bind over ours); on POSIX systems SO_REUSEADDR, which
// still refuses a second listener but lets a restart bind while the last
// run's closed connections sit in TIME_WAIT.
// The socket is also kept from processes the program starts, which would
// otherwise hold the port open after the program ends.
void prepareListenSocket(std::intptr_t nativeSocket);

// Keeps an accepted connection from processes the program starts.
void prepareAcceptedSocket(std::intptr_t nativeSocket);

} // namespace halvoren::platform
