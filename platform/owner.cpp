// The owner of a socket from the system's table of connections.
#include "platform/owner.hpp"

namespace halvoren::platform {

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
    const processUserAnswer answer = userOf(found->process);
    switch (answer.user) {
    case processUser::thisUser: owner.kind = ownerKind::thisUser; break;
    case processUser::otherUser: owner.kind = ownerKind::otherUser; break;
    case processUser::unavailable: owner.kind = ownerKind::unknown; break;
    }
    if (owner.kind != ownerKind::thisUser)
        owner.user = answer.name.empty() ? "process " + std::to_string(found->process) : answer.name;
    return owner;
}

} // namespace halvoren::platform
