// Socket owners on Linux, from the kernel's socket diagnostics: one netlink
// request for the exact connection gives the uid of the socket at its end.
#include "platform/owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::platform {
namespace {

// The socket as the kernel describes it.
struct diagAnswer {
    bool found = false;
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

constexpr unsigned tcpTimeWait = 6; // TCP_TIME_WAIT in the kernel's numbering

// One netlink socket per thread, opened on first use and closed with the
// thread: the network threads ask without waiting for each other, and an
// answer always belongs to the request its thread just sent.
struct diagChannel {
    int fd = -1;
    std::uint32_t sequence = 0;
    ~diagChannel() {
        if (fd >= 0) ::close(fd);
    }
};

diagAnswer askKernel(tcpEnd self, tcpEnd other) {
    thread_local diagChannel channel;
    if (channel.fd < 0) {
        channel.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (channel.fd < 0) return {};
    }
    const int diagSocket = channel.fd;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++channel.sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_src[0] = htonl(self.address);
    request.body.id.idiag_sport = htons(self.port);
    request.body.id.idiag_dst[0] = htonl(other.address);
    request.body.id.idiag_dport = htons(other.port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diagSocket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return {};

    // The kernel answers within the send; a wait here would mean a lost
    // answer, so none is waited for.
    alignas(nlmsghdr) char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(diagSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue; // an answer to an earlier request
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return {}; // NLMSG_ERROR: no such socket, or not allowed
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return {true, msg->idiag_state, msg->idiag_uid, msg->idiag_inode};
        }
    }
}

} // namespace

socketOwner ownerOfSocket(tcpEnd self, tcpEnd other) {
    const diagAnswer answer = askKernel(self, other);
    // A socket in TIME_WAIT has been closed by its program: the kernel keeps
    // no owner for it and reports uid 0.
    if (!answer.found || answer.state == tcpTimeWait) return {};
    // The program never changes its user: asked once, not per connection.
    static const uid_t ourUser = ::geteuid();
    socketOwner owner;
    owner.kind = answer.uid == ourUser ? ownerKind::thisUser : ownerKind::otherUser;
    owner.user = "uid " + std::to_string(answer.uid);
    return owner;
}

bool namesOwnerOf(std::intptr_t nativeSocket, tcpEnd self, tcpEnd other) {
    struct stat st{};
    if (::fstat(static_cast<int>(nativeSocket), &st) != 0) return false;
    const diagAnswer answer = askKernel(self, other);
    return answer.found && answer.inode == static_cast<std::uint64_t>(st.st_ino) && answer.uid == ::geteuid();
}

} // namespace halvoren::platform
