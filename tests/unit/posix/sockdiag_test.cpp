// What a sock_diag answer says about a socket's owner, and the lookups of
// this system on listeners of our own, IPv4 and IPv6.
#include "platform/owner.hpp"
#include "platform/posix/sockdiag.hpp"
#include "service/peers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>

#include <gtest/gtest.h>

using namespace halvoren;
using platform::ownerKind;
using platform::sockDiagAnswer;

TEST(SockDiag, OnlyAFullSocketNamesAnOwner) {
    constexpr std::uint32_t user = 1000, other = 1001, overflow = 65534;
    struct diagCase {
        const char* name;
        sockDiagAnswer answer;
        bool listener;
        std::uint32_t ours;
        std::optional<std::uint32_t> unmapped;
        ownerKind want;
        const char* user;
        const char* why;
    };
    const diagCase cases[] = {
        {"our established peer", {0, platform::tcpEstablished, user, 77}, false, user, overflow, ownerKind::thisUser,
         "uid 1000", ""},
        {"another user's peer", {0, platform::tcpEstablished, other, 77}, false, user, overflow, ownerKind::otherUser,
         "uid 1001", ""},
        {"root's peer", {0, platform::tcpEstablished, 0, 77}, false, user, overflow, ownerKind::otherUser, "uid 0", ""},
        {"a peer half-closed by shutdown", {0, platform::tcpFinWait2, user, 77}, false, user, overflow,
         ownerKind::thisUser, "uid 1000", ""},
        {"a peer that has sent its FIN", {0, platform::tcpFinWait1, other, 77}, false, user, overflow,
         ownerKind::otherUser, "uid 1001", ""},
        {"a peer we closed first", {0, platform::tcpCloseWait, user, 77}, false, user, overflow, ownerKind::thisUser,
         "uid 1000", ""},
        // The kernel's stand-in after its program closed: uid 0, inode 0.
        // Run as root, the companion once took it for one of its own.
        {"closed, FIN_WAIT2 stand-in, run as root", {0, platform::tcpFinWait2, 0, 0}, false, 0, overflow,
         ownerKind::unknown, "", "a socket its program has closed or not yet taken"},
        {"closed, FIN_WAIT2 stand-in", {0, platform::tcpFinWait2, 0, 0}, false, user, overflow, ownerKind::unknown, "",
         "a socket its program has closed or not yet taken"},
        {"closed, TIME_WAIT", {0, platform::tcpTimeWait, 0, 0}, false, 0, overflow, ownerKind::unknown, "",
         "a socket its program has closed or not yet taken"},
        {"orphan in FIN_WAIT1", {0, platform::tcpFinWait1, 0, 0}, false, 0, overflow, ownerKind::unknown, "",
         "a socket its program has closed or not yet taken"},
        {"not yet accepted", {0, platform::tcpEstablished, user, 0}, false, user, overflow, ownerKind::unknown, "",
         "a socket its program has closed or not yet taken"},
        {"a peer that is no peer: still connecting", {0, platform::tcpSynSent, user, 77}, false, user, overflow,
         ownerKind::unknown, "", "a socket in state SYN_SENT"},
        {"a listener is no peer", {0, platform::tcpListen, user, 77}, false, user, overflow, ownerKind::unknown, "",
         "a socket in state LISTEN"},
        {"closing with an owner still", {0, platform::tcpLastAck, user, 77}, false, user, overflow,
         ownerKind::unknown, "", "a socket in state LAST_ACK"},
        {"our listener", {0, platform::tcpListen, user, 77}, true, user, overflow, ownerKind::thisUser, "uid 1000", ""},
        {"another user's listener", {0, platform::tcpListen, other, 77}, true, user, overflow, ownerKind::otherUser,
         "uid 1001", ""},
        {"a connection is no listener", {0, platform::tcpEstablished, user, 77}, true, user, overflow,
         ownerKind::unknown, "", "a socket in state ESTABLISHED"},
        {"a listener without inode", {0, platform::tcpListen, user, 0}, true, user, overflow, ownerKind::unknown, "",
         "a socket without a program"},
        // In a user namespace every user it does not map reports the overflow
        // uid: they are not one user, and not us when we run as that uid.
        {"an unmapped user", {0, platform::tcpEstablished, overflow, 77}, false, user, overflow, ownerKind::unknown,
         "", "a user this system's user namespace does not map (uid 65534)"},
        {"an unmapped user, run as the overflow uid", {0, platform::tcpEstablished, overflow, 77}, false, overflow,
         overflow, ownerKind::unknown, "", "a user this system's user namespace does not map (uid 65534)"},
        {"an unmapped listener", {0, platform::tcpListen, overflow, 77}, true, user, overflow, ownerKind::unknown, "",
         "a user this system's user namespace does not map (uid 65534)"},
        // Where every user is mapped (the initial namespace), 65534 is the
        // user "nobody" like any other.
        {"nobody, all users mapped", {0, platform::tcpEstablished, overflow, 77}, false, user, std::nullopt,
         ownerKind::otherUser, "uid 65534", ""},
        {"nobody itself, all users mapped", {0, platform::tcpEstablished, overflow, 77}, false, overflow, std::nullopt,
         ownerKind::thisUser, "uid 65534", ""},
        {"no such socket", {ENOENT, 0, 0, 0}, false, user, overflow, ownerKind::unknown, "", "no such socket"},
        {"sock_diag refused by a sandbox", {EPERM, 0, 0, 0}, false, user, overflow, ownerKind::unknown, "",
         "sock_diag: operation not permitted"},
        {"sock_diag refused, run as root", {EPERM, 0, 0, 0}, true, 0, overflow, ownerKind::unknown, "",
         "sock_diag: operation not permitted"},
    };
    for (const auto& c : cases) {
        const platform::socketOwner owner = platform::ownerFromSockDiag(c.answer, c.listener, c.ours, c.unmapped);
        EXPECT_EQ(owner.kind, c.want) << c.name;
        EXPECT_EQ(owner.user, c.user) << c.name;
        EXPECT_EQ(owner.why, c.why) << c.name;
    }
}

TEST(SockDiag, TheRefusalLogNamesWhyAnOwnerIsUnknown) {
    refusalLog log;
    const auto t0 = refusalLog::clock::time_point{} + std::chrono::hours(1);
    platform::socketOwner closed;
    closed.why = "a socket its program has closed or not yet taken";
    EXPECT_EQ(log.lineFor(closed, t0),
              "refused a connection whose owner this system could not name (a socket its program has closed or not "
              "yet taken)");
}

// The listeners of this process, looked up as the origin policy does: IPv4 on
// 127.0.0.1 or every address, IPv6 on ::1 or every address.
TEST(SockDiag, ListenersOfOurOwnOnEitherFamily) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    struct listenerCase {
        const char* name;
        const char* address;
        bool v6only;
        bool foundOnV4, foundOnV6;
    };
    const listenerCase cases[] = {
        {"127.0.0.1", "127.0.0.1", false, true, false},
        {"every IPv4 address", "0.0.0.0", false, true, false},
        {"::1", "::1", true, false, true},
        {"every IPv6 address only", "::", true, false, true},
        {"every address of both", "::", false, true, true},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        const tcp::endpoint at(asio::ip::make_address(c.address), 0);
        tcp::acceptor listener(ioc);
        listener.open(at.protocol());
        if (at.address().is_v6()) listener.set_option(asio::ip::v6_only(c.v6only));
        listener.bind(at);
        listener.listen();
        const std::uint16_t port = listener.local_endpoint().port();
        EXPECT_EQ(ownerOfListener(port).kind, c.foundOnV4 ? ownerKind::thisUser : ownerKind::unknown) << c.name;
        EXPECT_EQ(platform::ownerOfIPv6Listener(port).kind, c.foundOnV6 ? ownerKind::thisUser : ownerKind::unknown)
            << c.name;
        EXPECT_EQ(loopbackServerIsThisUsers(port, false), c.foundOnV4) << c.name;
        EXPECT_TRUE(loopbackServerIsThisUsers(port, true)) << c.name;
        listener.close();
        EXPECT_FALSE(loopbackServerIsThisUsers(port, true)) << c.name;
        EXPECT_EQ(platform::ownerOfIPv6Listener(port).why, "no such socket") << c.name;
    }
}
