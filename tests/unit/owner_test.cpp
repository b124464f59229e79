// Who owns a loopback socket: the decision from a table of connections, the
// log of refusals, and the lookups of this system on connections of our own.
#include "platform/owner.hpp"
#include "service/peers.hpp"

#include "child.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>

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

// File times (100 ns steps since 1601): the stand-in processes started at
// `early`, the sockets were made at `made`, a process that took the number of
// one that exited started at `late`.
constexpr std::uint64_t early = 133'000'000'000'000'000;
constexpr std::uint64_t made = early + 600'000'000; // a minute later
constexpr std::uint64_t late = made + 1;

using state = platform::tcpRowState;

// A row of the connections table, as the far end of a connection to `server`
// made by `pid`.
platform::tcpTableRow connectionRow(std::uint32_t pid, platform::tcpRowState rowState = state::established,
                                    std::uint64_t created = made) {
    return {client, server, pid, rowState, created};
}

platform::tcpTableRow listenerRow(tcpEnd local, std::uint32_t pid, platform::tcpRowState rowState = state::listen) {
    return {local, {}, pid, rowState, made};
}

// Stand-in processes: 10 is ours, 20 another user's, 30 gone, 40 one we may
// not open, 11 ours and 21 another user's both started after the sockets
// were made (each took the number of a process that has exited), 12 ours but
// the system does not say when it started.
platform::processUserAnswer standInUser(std::uint32_t pid) {
    switch (pid) {
    case 10: return {processUser::thisUser, {}, early, {}};
    case 11: return {processUser::thisUser, {}, late, {}};
    case 12: return {processUser::thisUser, {}, 0, {}};
    case 20: return {processUser::otherUser, "S-1-5-21-1-2-3-1002", early, {}};
    case 21: return {processUser::otherUser, "S-1-5-21-1-2-3-1002", late, {}};
    case 30: return {processUser::unavailable, {}, 0, "OpenProcess: The parameter is incorrect."};
    case 40: return {processUser::unavailable, {}, 0, "OpenProcess: Access is denied."};
    default: return {};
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
        {"own user", {connectionRow(10)}, client, server, ownerKind::thisUser, ""},
        {"other user", {connectionRow(20)}, client, server, ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"process started the moment the socket was made", {{client, server, 10, state::established, early}}, client,
         server, ownerKind::thisUser, ""},
        // The process that made the socket has exited, its socket lives on in
        // another process, and the number was given to a process of ours.
        {"reused process number", {connectionRow(11)}, client, server, ownerKind::unknown,
         "process 11 (it started after the socket was made)"},
        {"reused process number, another user's", {connectionRow(21)}, client, server, ownerKind::unknown,
         "process 21 (it started after the socket was made)"},
        {"no start time of the process", {connectionRow(12)}, client, server, ownerKind::unknown,
         "process 12 (the system does not say when it started)"},
        {"no time the socket was made", {connectionRow(10, state::established, 0)}, client, server, ownerKind::unknown,
         "process 10 (the system does not say when its socket was made)"},
        {"process gone between the table and the open", {connectionRow(30)}, client, server, ownerKind::unknown,
         "process 30 (OpenProcess: The parameter is incorrect.)"},
        {"access denied", {connectionRow(40)}, client, server, ownerKind::unknown,
         "process 40 (OpenProcess: Access is denied.)"},
        {"lookup that says nothing", {connectionRow(50)}, client, server, ownerKind::unknown,
         "process 50 (it cannot be looked up)"},
        {"owner 0", {connectionRow(0)}, client, server, ownerKind::unknown, ""},
        {"no row", {{server, client, 10, state::established, made}}, client, server, ownerKind::unknown, ""},
        {"empty table", {}, client, server, ownerKind::unknown, ""},
        // A connection's far end must be established: closing, half-open or
        // finished sockets may have outlived the process that made them.
        {"TIME_WAIT", {connectionRow(10, state::timeWait)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in TIME_WAIT)"},
        {"SYN_SENT", {connectionRow(10, state::synSent)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in SYN_SENT)"},
        {"CLOSE_WAIT", {connectionRow(10, state::closeWait)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in CLOSE_WAIT)"},
        {"FIN_WAIT2", {connectionRow(10, state::finWait2)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in FIN_WAIT2)"},
        {"a connection's row in LISTEN", {connectionRow(10, state::listen)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in LISTEN)"},
        {"state not told", {connectionRow(10, state::unknown)}, client, server, ownerKind::unknown,
         "process 10 (its socket is in an unknown state)"},
        {"wrong state of another user's socket", {connectionRow(20, state::timeWait)}, client, server,
         ownerKind::unknown, "process 20 (its socket is in TIME_WAIT)"},
        // The server's end of the same connection is another row.
        {"the peer's row, not ours", {{server, client, 10, state::established, made}, connectionRow(20)}, client,
         server, ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"another connection from the same port", {{client, {loopback, 8080}, 10, state::established, made}}, client,
         server, ownerKind::unknown, ""},
        {"listener", {listenerRow(server, 20)}, server, {}, ownerKind::otherUser, "S-1-5-21-1-2-3-1002"},
        {"own listener", {listenerRow(server, 10)}, server, {}, ownerKind::thisUser, ""},
        {"listener on every address", {listenerRow({0, 47821}, 20)}, server, {}, ownerKind::otherUser,
         "S-1-5-21-1-2-3-1002"},
        {"the loopback listener before the one on every address",
         {listenerRow({0, 47821}, 20), listenerRow(server, 10)}, server, {}, ownerKind::thisUser, ""},
        {"a connection is no listener", {{{0, 47821}, client, 10, state::established, made}}, server, {},
         ownerKind::unknown, ""},
        {"a listener's row not in LISTEN", {listenerRow(server, 10, state::established)}, server, {},
         ownerKind::unknown, "process 10 (its socket is in ESTABLISHED)"},
        {"a listener's row in CLOSED", {listenerRow(server, 10, state::closed)}, server, {}, ownerKind::unknown,
         "process 10 (its socket is in CLOSED)"},
        {"listener of a reused process number", {listenerRow(server, 11)}, server, {}, ownerKind::unknown,
         "process 11 (it started after the socket was made)"},
        {"listener whose process is gone", {listenerRow(server, 30)}, server, {}, ownerKind::unknown,
         "process 30 (OpenProcess: The parameter is incorrect.)"},
    };
    for (const auto& c : cases) {
        const auto owner = platform::ownerFromTable(c.rows, c.self, c.other, standInUser);
        EXPECT_EQ(owner.kind, c.want) << c.name;
        EXPECT_EQ(owner.user, c.user) << c.name;
    }
}

// The process is looked up once, and only for the row that names the socket:
// the lookup opens a process, and the table holds every socket of the
// computer.
TEST(OwnerFromTable, LooksUpOnlyTheProcessOfTheRow) {
    std::vector<platform::tcpTableRow> rows;
    for (std::uint16_t port = 1; port <= 4000; ++port)
        rows.push_back(
            {{loopback, port}, {loopback, static_cast<std::uint16_t>(port + 1)}, 20, state::established, made});
    rows.push_back(connectionRow(10));
    std::vector<std::uint32_t> asked;
    const auto owner = platform::ownerFromTable(rows, client, server, [&](std::uint32_t pid) {
        asked.push_back(pid);
        return standInUser(pid);
    });
    EXPECT_EQ(owner.kind, ownerKind::thisUser);
    EXPECT_EQ(asked, std::vector<std::uint32_t>{10});

    asked.clear();
    rows.back().state = state::timeWait;
    EXPECT_EQ(platform::ownerFromTable(rows, client, server,
                                       [&](std::uint32_t pid) {
                                           asked.push_back(pid);
                                           return standInUser(pid);
                                       })
                  .kind,
              ownerKind::unknown);
    EXPECT_TRUE(asked.empty()) << "a row in the wrong state needs no lookup";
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
// Wine names the owner of a socket only once its own process has used it, so
// the self-test there finds that owners cannot be checked.
TEST(SocketOwners, AConnectionOfOurOwnIsOurs) {
    if (testutil::runningUnderWine()) {
        EXPECT_FALSE(systemNamesConnectionOwners());
        return;
    }
    EXPECT_TRUE(systemNamesConnectionOwners());
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket outgoing(ioc);
    outgoing.connect(listener.local_endpoint());
    tcp::socket incoming = listener.accept();

    const auto endOf = [](const tcp::endpoint& e) { return tcpEnd{e.address().to_v4().to_uint(), e.port()}; };
    const tcpEnd outgoingEnd = endOf(outgoing.local_endpoint()), incomingEnd = endOf(incoming.local_endpoint());
    EXPECT_TRUE(platform::namesOwnerOf(static_cast<std::intptr_t>(outgoing.native_handle()), outgoingEnd, incomingEnd));
    EXPECT_EQ(ownerOfPeer(incoming).kind, ownerKind::thisUser);
    EXPECT_EQ(ownerOfPeer(outgoing).kind, ownerKind::thisUser);
    EXPECT_EQ(ownerOfListener(listener.local_endpoint().port()).kind, ownerKind::thisUser);

    // A socket that is not there has no owner.
    EXPECT_EQ(platform::ownerOfSocket(outgoingEnd, {loopback, 1}).kind, ownerKind::unknown);
    outgoing.close();
    incoming.close();
    const std::uint16_t port = listener.local_endpoint().port();
    listener.close();
    EXPECT_EQ(ownerOfListener(port).kind, ownerKind::unknown);
}

// What a lookup costs with thousands of sockets in the system's table: the
// whole lookup of this system on a connection of our own (on Windows the
// table is read whole every time), and the decision alone over stand-in rows.
// A benchmark rather than a test: it prints its figures and is run by hand,
// with --gtest_also_run_disabled_tests --gtest_filter='OwnerLookupCost.*'.
TEST(OwnerLookupCost, DISABLED_ThousandsOfConnections) {
    using clock = std::chrono::steady_clock;
    const auto perLookup = [](clock::duration d, int n) {
        return std::chrono::duration<double, std::micro>(d).count() / n;
    };
    const auto endOf = [](const tcp::endpoint& e) { return tcpEnd{e.address().to_v4().to_uint(), e.port()}; };
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::vector<tcp::socket> sockets;
    constexpr int connections = 2000;
    sockets.reserve(2 * connections);
    platform::socketOwner owner;
    for (const int open : {1, 250, 1000, connections}) {
        while (static_cast<int>(sockets.size()) < 2 * open) {
            sockets.emplace_back(ioc).connect(listener.local_endpoint());
            sockets.push_back(listener.accept());
        }
        const tcpEnd outgoingEnd = endOf(sockets.back().remote_endpoint());
        const tcpEnd incomingEnd = endOf(sockets.back().local_endpoint());
        constexpr int lookups = 3;
        const auto start = clock::now();
        for (int i = 0; i < lookups; ++i) owner = platform::ownerOfSocket(outgoingEnd, incomingEnd);
        std::printf("lookup of this system with %d connections (%d sockets) of ours open: %.0f us (owner: %s)\n",
                    open, 2 * open, perLookup(clock::now() - start, lookups),
                    owner.kind == ownerKind::thisUser ? "this user" : ("unknown, " + owner.user).c_str());
        std::fflush(stdout);
        if (!testutil::runningUnderWine()) {
            EXPECT_EQ(owner.kind, ownerKind::thisUser);
        }
    }

    constexpr int lookups = 200;
    std::vector<platform::tcpTableRow> rows;
    for (std::uint16_t port = 1; port <= 2 * connections; ++port)
        rows.push_back(
            {{loopback, port}, {loopback, static_cast<std::uint16_t>(port + 1)}, 20, state::established, made});
    rows.push_back(connectionRow(10));
    const auto start = clock::now();
    for (int i = 0; i < lookups; ++i) owner = platform::ownerFromTable(rows, client, server, standInUser);
    std::printf("decision alone over %zu stand-in rows: %.1f us\n", rows.size(),
                perLookup(clock::now() - start, lookups));
    EXPECT_EQ(owner.kind, ownerKind::thisUser);
}
