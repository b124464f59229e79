// The owner of a socket from the system's table of connections.
#include "platform/owner.hpp"

namespace halvoren::platform {

const char* tcpRowStateName(tcpRowState state) {
    switch (state) {
    case tcpRowState::unknown: break;
    case tcpRowState::closed: return "CLOSED";
    case tcpRowState::listen: return "LISTEN";
    case tcpRowState::synSent: return "SYN_SENT";
    case tcpRowState::synReceived: return "SYN_RCVD";
    case tcpRowState::established: return "ESTABLISHED";
    case tcpRowState::finWait1: return "FIN_WAIT1";
    case tcpRowState::finWait2: return "FIN_WAIT2";
    case tcpRowState::closeWait: return "CLOSE_WAIT";
    case tcpRowState::closing: return "CLOSING";
    case tcpRowState::lastAck: return "LAST_ACK";
    case tcpRowState::timeWait: return "TIME_WAIT";
    case tcpRowState::deleteTcb: return "DELETE_TCB";
    }
    return "an unknown state";
}

socketOwner ownerFromTable(const std::vector<tcpTableRow>& rows, tcpEnd self, tcpEnd other,
                           const std::function<processUserAnswer(std::uint32_t)>& userOf) {
    // A listener on every address (0.0.0.0) also holds the port on loopback;
    // when both are there, the one on loopback takes loopback connections.
    const bool listener = other == tcpEnd{};
    const tcpTableRow* found = nullptr;
    for (const tcpTableRow& row : rows) {
        if (row.remote != other) continue;
        if (row.local == self) {
            found = &row;
            break;
        }
        if (listener && row.local == tcpEnd{0, self.port} && found == nullptr) found = &row;
    }
    if (found == nullptr) return {};

    socketOwner owner;
    owner.process = found->process;
    // Process 0 is the system's idle process, or a system that does not say:
    // no user's program owns a socket there.
    if (found->process == 0) return owner;
    const std::string process = "process " + std::to_string(found->process);
    const auto unknownBecause = [&](const std::string& why) {
        owner.user = process + " (" + why + ")";
        return owner;
    };

    // The other end of a connection that we accepted is established until one
    // side closes; a row in any other state (TIME_WAIT, a handshake, closing)
    // is a socket whose process may since have handed it on or exited.
    const tcpRowState wanted = listener ? tcpRowState::listen : tcpRowState::established;
    if (found->state != wanted) return unknownBecause(std::string("its socket is in ") + tcpRowStateName(found->state));
    if (found->created == 0) return unknownBecause("the system does not say when its socket was made");

    const processUserAnswer answer = userOf(found->process);
    if (answer.user == processUser::unavailable)
        return unknownBecause(answer.why.empty() ? std::string("it cannot be looked up") : answer.why);
    // Process numbers are reused as soon as a process has exited, while the
    // row keeps the number of the process that made the socket. A process
    // that started after the socket was made did not make it.
    if (answer.started == 0) return unknownBecause("the system does not say when it started");
    if (answer.started > found->created) return unknownBecause("it started after the socket was made");

    owner.kind = answer.user == processUser::thisUser ? ownerKind::thisUser : ownerKind::otherUser;
    if (owner.kind == ownerKind::otherUser) owner.user = answer.name.empty() ? process : answer.name;
    return owner;
}

} // namespace halvoren::platform
