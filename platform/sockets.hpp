// Listening-socket options that differ between systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvoren::platform {

// Prepares a freshly opened, not yet bound listening socket so that binding
// fails while another socket listens on the same address and port, and a
// restart binds at once after a quit. On Windows that is the default, with no
// address option: SO_REUSEADDR would let another program bind over ours, and
// SO_EXCLUSIVEADDRUSE refuses the bind while the last run's connections are
// still closing or in TIME_WAIT. On POSIX systems SO_REUSEADDR, which still
// refuses a second listener but allows a bind over TIME_WAIT connections.
// The socket is also kept from processes the program starts, which would
// otherwise hold the port open after the program ends. On Linux the
// connections accepted from it inherit TCP_NODELAY from it.
void prepareListenSocket(std::intptr_t nativeSocket);

// Makes an accepted connection ready for answers: kept from processes the
// program starts, and without Nagle's delay of small writes. Linux needs
// nothing here: the connection has TCP_NODELAY from its listener, and the
// program starts processes only through a spawn that closes every
// descriptor past the standard ones.
void prepareAcceptedSocket(std::intptr_t nativeSocket);

// Whether a connection's socket can leave one event loop for another between
// requests. On Windows a socket stays tied to the completion port of the
// first loop that used it.
extern const bool socketsMoveBetweenLoops;

// Takes one connection waiting on a listening socket (made non-blocking),
// for an event loop that waits for the listener itself and then takes what
// is there. The new socket is already non-blocking, without Nagle's delay
// and kept from processes the program starts: on Linux accept4 does it all
// in the one call. Its other end's address goes to `address`, which holds
// `length` bytes; `length` becomes the address's own. -1 when nothing was
// taken, with the system's error code in `error` (its "would block" when no
// connection waits).
std::intptr_t acceptConnection(std::intptr_t listener, void* address, std::size_t& length, int& error);

// Closes a socket that no Asio object holds.
void closeSocket(std::intptr_t nativeSocket);

// Whether answers are written at once on the non-blocking socket, leaving
// only what the socket does not take to an asynchronous write. That saves a
// turn of the event loop per answer where completions are posted to it
// (POSIX). On Windows the socket's operations go through its completion
// port, and under Wine a companion that wrote this way sometimes never
// finished its answer to the shutdown; there every write is asynchronous.
extern const bool writeAnswersAtOnce;

// The flags of an immediate write of the last bytes of a connection, which
// closes right after it. On Linux MSG_MORE: the bytes wait in the socket for
// the close, which sends them with the end of the stream in one packet,
// where the answer and the close went out in two before, each a delivery to
// the client. Elsewhere none.
extern const int lastWriteFlags;

// The system's own text for an error code of its sockets and files, in UTF-8.
std::string systemErrorText(int code);

} // namespace halvoren::platform
