// Who owns a loopback TCP socket: the user behind the other end of an
// accepted connection, or behind the listener on a port. 127.0.0.1 is shared
// by every user of the machine, and only browsers honour Origin, so the
// server asks the system before it reads a byte.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvoren::platform {

// Whether this system can name the owners of loopback connections at all.
// This is what the system is, never what a test of it finds: a test that
// another user can make fail (by holding every ephemeral port, say) must not
// switch the owner check off. Linux and Windows name owners; Wine, which
// keeps every socket in its wineserver, names none and is the one system
// that answers false.
bool systemNamesOwners();

// One end of an IPv4 TCP connection, address and port in host byte order.
struct tcpEnd {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const tcpEnd&, const tcpEnd&) = default;
};

enum class ownerKind {
    thisUser,  // a program of the user this process runs as
    otherUser, // a program of another user
    unknown,   // the system could not say: treated as another user
};

struct socketOwner {
    ownerKind kind = ownerKind::unknown;
    // The owner as the log names it: "uid 1001" on Linux, a SID on Windows;
    // for an unknown owner, what is known ("process 4242"), or empty.
    std::string user;
    // The owning process where the system tells it (Windows), else 0.
    std::uint32_t process = 0;
    // For an unknown owner, why the system could not name one, as the log
    // says it ("no such socket"); empty when untold.
    std::string why{};
};

// The owner of the socket whose own end is `self` and whose other end is
// `other`; for a listener, `other` is {0, 0}. Every failure of the lookup
// (no such socket, the system refuses) is an unknown owner.
socketOwner ownerOfSocket(tcpEnd self, tcpEnd other);

// The owner of the IPv6 listener that takes connections to [::1]:`port` (one
// on ::1, or on every IPv6 address); unknown when none listens there or the
// system cannot say. FIXME: Windows looks up IPv4 listeners only and always
// answers unknown here.
socketOwner ownerOfIPv6Listener(std::uint16_t port);

// True when the system names this process (Windows) or this very socket
// (Linux), and this user, as the owner of `nativeSocket`, a connected
// loopback TCP socket of this process whose own end is `self` and other end
// `other`. The ends come from the other side of the connection, not from
// this socket: under Wine, a socket's owner becomes known only once its
// process has asked the socket itself for something, while the sockets of
// other programs stay unnamed, so a self-test that asked would pass there.
bool namesOwnerOf(std::intptr_t nativeSocket, tcpEnd self, tcpEnd other);

// ---- the decision from a table of connections, as Windows gives it ----

// One row of the system's TCP table: a socket's own end, its other end
// ({0, 0} for a listener) and the process that owns it (0: not told).
struct tcpTableRow {
    tcpEnd local;
    tcpEnd remote;
    std::uint32_t process = 0;
};

enum class processUser { thisUser, otherUser, unavailable };
struct processUserAnswer {
    processUser user = processUser::unavailable;
    std::string name; // the user's SID (or the like) when it could be read
};

// The owner of the socket (`self`, `other`) by the row that names it, and the
// user of that row's process as `userOf` finds it. A listener may be named by
// a row on every address (0.0.0.0) with its port. No row, the owning process
// 0, or a process whose user cannot be read: unknown.
socketOwner ownerFromTable(const std::vector<tcpTableRow>& rows, tcpEnd self, tcpEnd other,
                           const std::function<processUserAnswer(std::uint32_t)>& userOf);

} // namespace halvoren::platform
