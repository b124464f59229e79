// Who may connect: only programs of the user the companion runs as. The
// loopback address is shared by every user of the machine, and only browsers
// honour Origin, so each connection's owner is asked of the system.
#pragma once

#include "platform/owner.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace halvoren {

// A test of the owner lookups on a throwaway connection of this process's
// own: its client end, looked up by the ends its peer sees, must be named as
// this process's (Linux: this socket's) and this user's. It fails under Wine,
// which names the owner of no socket that its process has not used itself,
// and wherever the test cannot be made (another user may hold every
// ephemeral port). A diagnostic only: whether owners are checked is
// platform::systemNamesOwners(), which nothing another user does can change.
bool systemNamesConnectionOwners();

// The owner of the program at the other end of `socket`, a connection the
// server accepted.
platform::socketOwner ownerOfPeer(const boost::asio::ip::tcp::socket& socket);

// The same, for a connection whose ends are known already: `local`, this
// side's (the listener's address), and `peer`, as accept reported it.
platform::socketOwner ownerOfPeer(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& peer);

// The owner of the program listening on 127.0.0.1:`port`.
platform::socketOwner ownerOfListener(std::uint16_t port);

// Whether the web server on loopback port `port` is this user's, as a page
// origin on that port needs: the listener that takes connections to
// 127.0.0.1:`port` (and, with `ipv6Too`, the one for [::1]:`port`) must be
// this user's, at least one must be there, and none another user's. Where the
// system names no owners (Wine), every port counts as this user's.
bool loopbackServerIsThisUsers(std::uint16_t port, bool ipv6Too);

// The log lines for refused connections, kept small under a flood: the first
// refusal of each owner in a minute gets a line, and the next line for that
// owner counts the refusals that had none.
class refusalLog {
public:
    using clock = std::chrono::steady_clock;
    static constexpr clock::duration interval = std::chrono::minutes(1);

    // The line to log for a refused connection of `owner`, if any.
    std::optional<std::string> lineFor(const platform::socketOwner& owner, clock::time_point now = clock::now());

private:
    struct seen {
        clock::time_point lineAt;
        std::uint64_t withoutLine = 0;
    };
    std::mutex mu;
    std::map<std::string, seen, std::less<>> owners;
};

} // namespace halvoren
