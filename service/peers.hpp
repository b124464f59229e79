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

// Whether this system names the owners of loopback connections: the client
// end of a throwaway connection of this process's own, looked up by the ends
// its peer sees, must be named as this process's (Linux: this socket's) and
// this user's. Where it is not (Wine names the owner of no socket that its
// process has not used itself), owners cannot be checked.
bool systemNamesConnectionOwners();

// The owner of the program at the other end of `socket`, a connection the
// server accepted.
platform::socketOwner ownerOfPeer(const boost::asio::ip::tcp::socket& socket);

// The owner of the program listening on 127.0.0.1:`port`.
platform::socketOwner ownerOfListener(std::uint16_t port);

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
