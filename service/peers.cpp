// Owners of loopback connections, and the log of refused ones.
#include "service/peers.hpp"

#include "base/format.hpp"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

platform::tcpEnd endOf(const tcp::endpoint& e) { return {e.address().to_v4().to_uint(), e.port()}; }

// Keeps the table of owners small: past this many, owners whose minute has
// passed are forgotten.
constexpr std::size_t ownersKept = 256;

platform::socketOwner unknownOwner(std::string why) {
    platform::socketOwner owner;
    owner.why = std::move(why);
    return owner;
}

} // namespace

bool systemNamesConnectionOwners() {
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::acceptor listener(ioc);
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any.protocol(), ec);
    if (!ec) listener.bind(any, ec);
    if (!ec) listener.listen(1, ec);
    tcp::socket client(ioc);
    if (!ec) client.connect(listener.local_endpoint(ec), ec);
    tcp::socket accepted(ioc);
    if (!ec) listener.accept(accepted, ec);
    if (ec) return false;
    // The client's ends as its peer sees them: nothing is asked of the
    // client socket itself before the lookup.
    const tcp::endpoint clientEnd = accepted.remote_endpoint(ec);
    if (ec) return false;
    const tcp::endpoint listenEnd = accepted.local_endpoint(ec);
    if (ec) return false;
    return platform::namesOwnerOf(static_cast<std::intptr_t>(client.native_handle()), endOf(clientEnd),
                                  endOf(listenEnd));
}

platform::socketOwner ownerOfPeer(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint ours = socket.local_endpoint(ec);
    if (ec) return unknownOwner("no IPv4 address of its own");
    const tcp::endpoint theirs = socket.remote_endpoint(ec);
    if (ec) return unknownOwner("no IPv4 address of the other end");
    return ownerOfPeer(ours, theirs);
}

platform::socketOwner ownerOfPeer(const tcp::endpoint& ours, const tcp::endpoint& theirs) {
    if (!ours.address().is_v4()) return unknownOwner("no IPv4 address of its own");
    if (!theirs.address().is_v4()) return unknownOwner("no IPv4 address of the other end");
    // The other program's socket: its own end is the far end of ours.
    return platform::ownerOfSocket(endOf(theirs), endOf(ours));
}

platform::socketOwner ownerOfListener(std::uint16_t port) {
    return platform::ownerOfSocket({asio::ip::address_v4::loopback().to_uint(), port}, {});
}

bool loopbackServerIsThisUsers(std::uint16_t port, bool ipv6Too) {
    if (!platform::systemNamesOwners()) return true;
    // A browser may reach "localhost" on either address; a listener that
    // cannot be named (none there, or the system could not say) only counts
    // as none.
    bool ours = false;
    for (const platform::socketOwner& owner :
         {ownerOfListener(port), ipv6Too ? platform::ownerOfIPv6Listener(port) : platform::socketOwner{}}) {
        if (owner.kind == platform::ownerKind::otherUser) return false;
        ours = ours || owner.kind == platform::ownerKind::thisUser;
    }
    return ours;
}

std::optional<std::string> refusalLog::lineFor(const platform::socketOwner& owner, clock::time_point now) {
    // Owners that cannot be named count as one, whatever process they had.
    const bool named = owner.kind == platform::ownerKind::otherUser;
    const std::string key = named ? owner.user : std::string();
    std::lock_guard lock(mu);
    if (owners.size() >= ownersKept) {
        std::erase_if(owners, [&](const auto& entry) { return now - entry.second.lineAt >= interval; });
    }
    auto [it, first] = owners.try_emplace(key, seen{now, 0});
    seen& s = it->second;
    if (!first && now - s.lineAt < interval) {
        ++s.withoutLine;
        return std::nullopt;
    }
    std::string line = named ? format("refused a connection from another user of this computer (%s)", owner.user)
                             : std::string("refused a connection whose owner this system could not name");
    if (!named && !owner.why.empty()) line += " (" + owner.why + ")";
    if (s.withoutLine > 0) line += format("; %d more refused since the last such line", s.withoutLine);
    s = {now, 0};
    return line;
}

} // namespace halvoren
