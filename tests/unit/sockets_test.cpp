// A connection the server accepts is ready for answers once the platform has
// prepared its listener and the connection: small writes go out at once.
#include "platform/sockets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(AcceptedSockets, HaveNoNagleDelay) {
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::acceptor listener(ioc);
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any.protocol(), ec);
    ASSERT_FALSE(ec) << ec.message();
    halvoren::platform::prepareListenSocket(static_cast<std::intptr_t>(listener.native_handle()));
    listener.bind(any, ec);
    ASSERT_FALSE(ec) << ec.message();
    listener.listen(1, ec);
    ASSERT_FALSE(ec) << ec.message();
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
