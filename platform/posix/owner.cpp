// Socket owners on Linux, from the kernel's socket diagnostics: one netlink
// request for the exact connection gives the uid of the socket at its end.
#include "platform/owner.hpp"

#include "platform/posix/sockdiag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvoren::platform {
namespace {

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

// A socket to look up: its own end and its other end ({} for a listener),
// addresses in network byte order as inet_diag_sockid holds them.
struct diagQuery {
    std::uint8_t family = AF_INET;
    std::uint32_t self[4] = {};
    std::uint16_t selfPort = 0;
    std::uint32_t other[4] = {};
    std::uint16_t otherPort = 0;
};

sockDiagAnswer failedLookup(int err) { return {err, 0, 0, 0}; }

sockDiagAnswer askKernelOnce(const diagQuery& q) {
    thread_local diagChannel channel;
    if (channel.fd < 0) {
        channel.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (channel.fd < 0) return failedLookup(errno);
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
    request.body.sdiag_family = q.family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    std::memcpy(request.body.id.idiag_src, q.self, sizeof q.self);
    request.body.id.idiag_sport = htons(q.selfPort);
    std::memcpy(request.body.id.idiag_dst, q.other, sizeof q.other);
    request.body.id.idiag_dport = htons(q.otherPort);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diagSocket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return failedLookup(errno);
    if (sent != static_cast<ssize_t>(sizeof request)) return failedLookup(EIO);

    // The kernel answers within the send; a wait here would mean a lost
    // answer, so none is waited for.
    alignas(nlmsghdr) char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(diagSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failedLookup(errno);
        if (n == 0) return failedLookup(EIO);
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue; // an answer to an earlier request
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                return failedLookup(err > 0 ? err : EIO); // ENOENT: no such socket; EPERM: not allowed here
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return failedLookup(EIO);
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return {0, msg->idiag_state, msg->idiag_uid, msg->idiag_inode};
        }
    }
}

// A lookup that failed for another reason than the socket's absence (a full
// receive queue, an interrupted call) is asked again a few times before its
// connection is refused for it.
sockDiagAnswer askKernel(const diagQuery& q) {
    sockDiagAnswer answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        answer = askKernelOnce(q);
        if (answer.error == 0 || answer.error == ENOENT || answer.error == EPERM || answer.error == EACCES) break;
    }
    return answer;
}

diagQuery ipv4Query(tcpEnd self, tcpEnd other) {
    diagQuery q;
    q.family = AF_INET;
    q.self[0] = htonl(self.address);
    q.selfPort = self.port;
    q.other[0] = htonl(other.address);
    q.otherPort = other.port;
    return q;
}

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The uid the kernel reports for users this process's user namespace does
// not map, or nullopt in a namespace that maps every user (the initial one),
// where that uid is a user like any other. Users and their namespace never
// change while the program runs: read once.
std::optional<std::uint32_t> unmappedUid() {
    static const std::optional<std::uint32_t> uid = []() -> std::optional<std::uint32_t> {
        std::ifstream map("/proc/self/uid_map");
        std::string all((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
        std::istringstream fields(all);
        unsigned long long inside = 1, outside = 1, count = 0;
        std::string rest;
        if (fields >> inside >> outside >> count && !(fields >> rest) && inside == 0 && outside == 0 &&
            count == 4294967295ull)
            return std::nullopt;
        std::uint32_t overflow = 65534; // the kernel's default
        std::istringstream(firstLine("/proc/sys/kernel/overflowuid")) >> overflow;
        return overflow;
    }();
    return uid;
}

socketOwner ownerOf(const diagQuery& q, bool listener) {
    // The program never changes its user: asked once, not per connection.
    static const std::uint32_t ourUser = ::geteuid();
    return ownerFromSockDiag(askKernel(q), listener, ourUser, unmappedUid());
}

const char* stateName(unsigned state) {
    switch (state) {
    case tcpSynSent: return "SYN_SENT";
    case tcpSynRecv: return "SYN_RECV";
    case tcpFinWait1: return "FIN_WAIT1";
    case tcpFinWait2: return "FIN_WAIT2";
    case tcpTimeWait: return "TIME_WAIT";
    case tcpClose: return "CLOSE";
    case tcpCloseWait: return "CLOSE_WAIT";
    case tcpLastAck: return "LAST_ACK";
    case tcpListen: return "LISTEN";
    case tcpClosing: return "CLOSING";
    case tcpNewSynRecv: return "NEW_SYN_RECV";
    case tcpEstablished: return "ESTABLISHED";
    default: return nullptr;
    }
}

} // namespace

socketOwner ownerFromSockDiag(const sockDiagAnswer& answer, bool listener, std::uint32_t ours,
                              std::optional<std::uint32_t> unmapped) {
    socketOwner owner; // unknown until the answer names a user
    if (answer.error == ENOENT) {
        owner.why = "no such socket";
        return owner;
    }
    if (answer.error != 0) {
        std::string text = std::strerror(answer.error);
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        owner.why = "sock_diag: " + text;
        return owner;
    }
    // A stand-in has no owner; what it reports as its uid is not one.
    if (answer.inode == 0) {
        owner.why = listener ? "a socket without a program" : "a socket its program has closed or not yet taken";
        return owner;
    }
    const bool fitting = listener ? answer.state == tcpListen
                                  : answer.state == tcpEstablished || answer.state == tcpCloseWait ||
                                        answer.state == tcpFinWait1 || answer.state == tcpFinWait2;
    if (!fitting) {
        const char* name = stateName(answer.state);
        owner.why = std::string("a socket in state ") + (name ? name : std::to_string(answer.state).c_str());
        return owner;
    }
    if (unmapped && answer.uid == *unmapped) {
        owner.why = "a user this system's user namespace does not map (uid " + std::to_string(answer.uid) + ")";
        return owner;
    }
    owner.kind = answer.uid == ours ? ownerKind::thisUser : ownerKind::otherUser;
    owner.user = "uid " + std::to_string(answer.uid);
    return owner;
}

bool systemNamesOwners() { return true; }

const bool ownerLookupsTakeLong = false;

socketOwner ownerOfSocket(tcpEnd self, tcpEnd other) {
    return ownerOf(ipv4Query(self, other), other == tcpEnd{});
}

socketOwner ownerOfIPv6Listener(std::uint16_t port) {
    diagQuery q;
    q.family = AF_INET6;
    std::memcpy(q.self, &in6addr_loopback, sizeof q.self);
    q.selfPort = port;
    return ownerOf(q, true);
}

bool namesOwnerOf(std::intptr_t nativeSocket, tcpEnd self, tcpEnd other) {
    struct stat st{};
    if (::fstat(static_cast<int>(nativeSocket), &st) != 0) return false;
    const sockDiagAnswer answer = askKernel(ipv4Query(self, other));
    return answer.error == 0 && answer.inode == static_cast<std::uint64_t>(st.st_ino) && answer.uid == ::geteuid();
}

} // namespace halvoren::platform
