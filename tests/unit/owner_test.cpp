// Who owns a loopback socket: the decision from a table of connections, the
// log of refusals, and the lookups of this system on connections of our own.
#include "platform/owner.hpp"
#include "service/peers.hpp"

#include "child.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

using namespace halvoren;
using platform::ownerKind;
using platform::processUser;
using platform::tcpEnd;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::seconds;

namespace {

constexpr std::uint32_t loopback = 0x7F000001;
constexpr tcpEnd server{loopback, 47821};
constexpr tcpEnd client{loopback, 50000};

// Stand-in processes: 10 is ours, 20 another user's, 30 gone, 40 one we may
// not open.
platform::processUserAnswer standInUser(std::uint32_t pid) {
    switch (pid) {
    case 10: return {processUser::thisUser, {}};
    case 20: return {processUser::otherUser, "S-1-5-21-1-2-3-1002"};
    default: return {processUser::unavailable, {}};
    }
}

} // namespace

TEST(OwnerFromTable, TheRowOfTheSocketDecides) {
    struct tableCase {
        const char* name;
        std::vector<platform::tcpTableRow> rows;
        tcpEnd self, other;
        ownerKind want;
        std::string user;
    };
    const std::vector<tableCase> cases = {
        {"own user", {{client, server, 10}}, client, server, ownerKind::thisUser, ""},
        {"other user", {{client, server, 20}}, client, server, ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"process gone", {{client, server, 30}}, client, server, ownerKind::unknown, "process 30"},
        {"access denied", {{client, server, 40}}, client, server, ownerKind::unknown, "process 40"},
        {"owner 0", {{client, server, 0}}, client, server, ownerKind::unknown, ""},
        {"no row", {{server, client, 10}}, client, server, ownerKind::unknown, ""},
        {"empty table", {}, client, server, ownerKind::unknown, ""},
        // The server's end of the same connection is another row.
        {"the peer's row, not ours", {{server, client, 10}, {client, server, 20}}, client, server,
         ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"another connection from the same port", {{client, {loopback, 8080}, 10}}, client, server,
         ownerKind::unknown, ""},
        {"listener", {{server, {}, 20}}, server, {}, ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"listener on every address", {{{0, 47821}, {}, 20}}, server, {}, ownerKind::otherUser,
         "S-1-5-21-1-2-3-1002"},
        {"the loopback listener before the one on every address", {{{0, 47821}, {}, 20}, {server, {}, 10}}, server,
         {}, ownerKind::thisUser, ""},
        {"a connection is no listener", {{{0, 47821}, client, 10}}, server, {}, ownerKind::unknown, ""},
    };
    for (const auto& c : cases) {
        const auto owner = platform::ownerFromTable(c.rows, c.self, c.other, standInUser);
        EXPECT_EQ(owner.kind, c.want) << c.name;
        EXPECT_EQ(owner.user, c.user) << c.name;
    }
}

TEST(RefusalLog, OneLinePerOwnerAndMinuteAndTheRestCounted) {
    refusalLog log;
    const auto t0 = refusalLog::clock::time_point{} + std::chrono::hours(1);
    const platform::socketOwner other{ownerKind::otherUser, "uid 1001", 0};
    const platform::socketOwner third{ownerKind::otherUser, "uid 1002", 0};
    const platform::socketOwner unknown{ownerKind::unknown, "process 7", 7};
    const platform::socketOwner unknown2{ownerKind::unknown, "process 8", 8};

    EXPECT_EQ(log.lineFor(other, t0), "refused a connection from another user of this computer (uid 1001)");
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(log.lineFor(other, t0 + seconds(59)), std::nullopt);
    // Each owner has a minute of its own; owners that cannot be named share one.
    EXPECT_EQ(log.lineFor(third, t0 + seconds(1)), "refused a connection from another user of this computer (uid 1002)");
    EXPECT_EQ(log.lineFor(unknown, t0), "refused a connection whose owner this system could not name");
    EXPECT_EQ(log.lineFor(unknown2, t0 + seconds(2)), std::nullopt);

    EXPECT_EQ(log.lineFor(other, t0 + seconds(60)),
              "refused a connection from another user of this computer (uid 1001); 1000 more refused since the last "
              "such line");
    EXPECT_EQ(log.lineFor(other, t0 + seconds(61)), std::nullopt);
    EXPECT_EQ(log.lineFor(other, t0 + seconds(125)),
              "refused a connection from another user of this computer (uid 1001); 1 more refused since the last "
              "such line");
    EXPECT_EQ(log.lineFor(unknown, t0 + seconds(60)),
              "refused a connection whose owner this system could not name; 1 more refused since the last such line");
}

// The lookups of this system, on a loopback connection of this process.
// Wine names no owning process for any connection, so there the system says
// it cannot tell and every owner is unknown.
TEST(SocketOwners, AConnectionOfOurOwnIsOurs) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ioc);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();

    const bool named = !testutil::runningUnderWine();
    EXPECT_EQ(systemNamesConnectionOwners(), named);
    EXPECT_EQ(platform::namesOwnerOf(static_cast<std::intptr_t>(client.native_handle())), named);
    const ownerKind ours = named ? ownerKind::thisUser : ownerKind::unknown;
    EXPECT_EQ(ownerOfPeer(server).kind, ours);
    EXPECT_EQ(ownerOfPeer(client).kind, ours);
    EXPECT_EQ(ownerOfListener(listener.local_endpoint().port()).kind, ours);

    // A socket that is not there has no owner.
    const std::uint16_t clientPort = client.local_endpoint().port();
    EXPECT_EQ(platform::ownerOfSocket({loopback, clientPort}, {loopback, 1}).kind, ownerKind::unknown);
    client.close();
    server.close();
    listener.close();
    EXPECT_EQ(platform::ownerOfSocket({loopback, clientPort}, {}).kind, ownerKind::unknown);
}
