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

// Whether one owner lookup may take long enough to keep a network thread
// from other connections: on Windows it reads the whole TCP table, which
// grows with every connection of the machine; Linux asks for one socket.
extern const bool ownerLookupsTakeLong;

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

// The state of a socket in the system's TCP table, numbered as Windows
// numbers them (MIB_TCP_STATE); `unknown` where the table does not say.
enum class tcpRowState : std::uint8_t {
    unknown = 0,
    closed = 1,
    listen = 2,
    synSent = 3,
    synReceived = 4,
    established = 5,
    finWait1 = 6,
    finWait2 = 7,
    closeWait = 8,
    closing = 9,
    lastAck = 10,
    timeWait = 11,
    deleteTcb = 12,
};

// "TIME_WAIT" and the like, for the log.
const char* tcpRowStateName(tcpRowState state);

// One row of the system's TCP table: a socket's own end, its other end
// ({0, 0} for a listener), the process that made it (0: not told), its state,
// and when it was made, in the system's file time (100 ns steps since 1601;
// 0: not told).
struct tcpTableRow {
    tcpEnd local;
    tcpEnd remote;
    std::uint32_t process = 0;
    tcpRowState state = tcpRowState::unknown;
    std::uint64_t created = 0;
};

enum class processUser { thisUser, otherUser, unavailable };

// What the system tells of the process that a row names, looked up after the
// table was read: its user, and when it started (file time, as in the row; 0:
// not told). A process that has exited, or cannot be looked at, is
// unavailable, and `why` names the call that failed.
struct processUserAnswer {
    processUser user = processUser::unavailable;
    std::string name; // the user's SID (or the like) when it could be read
    std::uint64_t started = 0;
    std::string why;
};

// The owner of the socket (`self`, `other`) by the row that names it, and the
// process of that row as `userOf` finds it. A listener may be named by a row
// on every address (0.0.0.0) with its port. The row must be in the state the
// socket must be in (ESTABLISHED for a connection, LISTEN for a listener) and
// tell when the socket was made, and the process must have started no later
// than that: a process started after the socket did not make it, but took
// the number of one that has exited. No row, the owning process 0, a row in
// another state, or a process that cannot be looked up: unknown, and `user`
// says which and why.
socketOwner ownerFromTable(const std::vector<tcpTableRow>& rows, tcpEnd self, tcpEnd other,
                           const std::function<processUserAnswer(std::uint32_t)>& userOf);

// The lookups that ownerOfSocket gives ownerFromTable, defined by the Windows
// build only. processOfRow opens the process by its number and asks when it
// started, whether it still runs, and its user (from its token, or else from
// the session's list of processes). sessionListedUser asks only that list,
// which needs no handle to the process.
processUserAnswer processOfRow(std::uint32_t pid);
processUserAnswer sessionListedUser(std::uint32_t pid);

} // namespace halvoren::platform
