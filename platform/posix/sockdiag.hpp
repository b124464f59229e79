// What the kernel's socket diagnostics answer about a socket says about its
// owner. Kept apart from the netlink exchange so that each rule can be tried
// on answers no test could make the kernel give at will.
#pragma once

#include "platform/owner.hpp"

#include <cstdint>
#include <optional>

namespace halvoren::platform {

// The fields of one sock_diag answer that decide the owner.
struct sockDiagAnswer {
    int error = 0;          // 0: a socket was described; else the errno of the lookup (ENOENT: no such socket)
    unsigned state = 0;     // idiag_state, in the kernel's TCP numbering
    std::uint32_t uid = 0;  // idiag_uid, as this process's user namespace sees it
    std::uint64_t inode = 0; // idiag_inode: 0 for the kernel's stand-ins, which have no owner
};

// The kernel's numbering of TCP states (include/net/tcp_states.h).
enum tcpState : unsigned {
    tcpEstablished = 1,
    tcpSynSent = 2,
    tcpSynRecv = 3,
    tcpFinWait1 = 4,
    tcpFinWait2 = 5,
    tcpTimeWait = 6,
    tcpClose = 7,
    tcpCloseWait = 8,
    tcpLastAck = 9,
    tcpListen = 10,
    tcpClosing = 11,
    tcpNewSynRecv = 12,
};

// The owner that `answer` names, for a connection's far end or, with
// `listener`, for a listener. Only a full socket names an owner: one with an
// inode, in a state the socket asked about can be in (a listener listens; a
// connected peer is established, or half-closed by shutdown while its
// program still holds it). The kernel's stand-ins for closing sockets
// (TIME_WAIT, and FIN_WAIT2 after close) and for connections not yet
// accepted have inode 0 and report uid 0 whoever made them. `ours` is this
// process's uid; `unmapped` is the uid the kernel reports for every user that
// this process's user namespace does not map (the overflow uid), when such
// users can exist: those are unknown owners, never one user.
socketOwner ownerFromSockDiag(const sockDiagAnswer& answer, bool listener, std::uint32_t ours,
                              std::optional<std::uint32_t> unmapped);

} // namespace halvoren::platform
