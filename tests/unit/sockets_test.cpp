// A connection the server accepts is ready for answers once the platform has
// prepared its listener and the connection: small writes go out at once, and
// nothing waits on it.
#include "platform/sockets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A listener on a free loopback port, prepared as the server prepares its own.
void listenOnLoopback(tcp::acceptor& listener) {
    boost::system::error_code ec;
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any.protocol(), ec);
    ASSERT_FALSE(ec) << ec.message();
    halvoren::platform::prepareListenSocket(static_cast<std::intptr_t>(listener.native_handle()));
    listener.bind(any, ec);
    ASSERT_FALSE(ec) << ec.message();
    listener.listen(4, ec);
    ASSERT_FALSE(ec) << ec.message();
}

} // namespace

TEST(AcceptedSockets, HaveNoNagleDelay) {
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::acceptor listener(ioc);
    ASSERT_NO_FATAL_FAILURE(listenOnLoopback(listener));
    tcp::socket client(ioc);
    client.connect(listener.local_endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
    tcp::socket accepted(ioc);
    listener.accept(accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    halvoren::platform::prepareAcceptedSocket(static_cast<std::intptr_t>(accepted.native_handle()));
    tcp::no_delay noDelay;
    accepted.get_option(noDelay, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(noDelay.value());
}

// The server's own accept: it never waits, and the connection it gives is
// ready to be served as it is.
TEST(AcceptedSockets, TakenReadyWithoutWaiting) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc);
    ASSERT_NO_FATAL_FAILURE(listenOnLoopback(listener));
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto native = static_cast<std::intptr_t>(listener.native_handle());

    tcp::endpoint peer;
    std::size_t length = peer.capacity();
    int err = 0;
    EXPECT_EQ(halvoren::platform::acceptConnection(native, peer.data(), length, err), -1);
    EXPECT_EQ(boost::system::error_code(err, asio::error::get_system_category()), asio::error::would_block);

    tcp::socket client(ioc);
    client.connect(listener.local_endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
    length = peer.capacity();
    const std::intptr_t accepted = halvoren::platform::acceptConnection(native, peer.data(), length, err);
    ASSERT_GE(accepted, 0) << err;
    peer.resize(length);
    EXPECT_EQ(peer, client.local_endpoint());

#ifdef _WIN32
    // Nothing has been sent: a read fails at once instead of waiting.
    char byte = 0;
    EXPECT_EQ(::recv(static_cast<SOCKET>(accepted), &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
#else
    const int fd = static_cast<int>(accepted);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC); // kept from started processes
#endif
    tcp::socket served(ioc);
    served.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(accepted), ec);
    ASSERT_FALSE(ec) << ec.message();
    tcp::no_delay noDelay;
    served.get_option(noDelay, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(noDelay.value());
}
