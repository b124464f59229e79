// The pure pieces of the loopback API: origin policy, request-path cleaning,
// the handshake JSON, Content-Disposition, and the tool page addresses.
#include "app/companion.hpp"
#include "service/dispatch.hpp"
#include "service/http_server.hpp"
#include "service/routes.hpp"
#include "shell/tray_texts.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

using namespace halvoren;

TEST(Origins, AllowedAndRejected) {
    // Stand-in servers: 5173 is this user's on both addresses, 8000 another
    // user's, 3000 this user's on 127.0.0.1 only, 4000 this user's on ::1
    // only; nothing listens elsewhere.
    const auto standIn = [](std::uint16_t port, bool ipv6Too) {
        return port == 5173 || port == 3000 || (port == 4000 && ipv6Too);
    };
    struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://norv.halvoren.example", true},
        {"https://halvoren.example", true},
        {"https://www.halvoren.example", true},
        {"http://localhost:5173", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:3000", true},
        {"http://localhost:4000", true},
        // 127.0.0.1 is never reached on ::1.
        {"http://127.0.0.1:4000", false},
        // Another user's server, or none, lends its pages nothing.
        {"http://localhost:8000", false},
        {"http://127.0.0.1:8000", false},
        {"http://localhost:9", false},
        {"http://localhost:0", false},
        {"http://localhost:65536", false},
        {"http://localhost:005173", false},
        // No browser sends these; only this user's programs could.
        {"http://localhost:", true},
        {"http://127.0.0.1:", true},
        {"http://127.0.0.1:not-a-port", true},
        {"http://localhost:80a", true},
        {"", false},
        {"null", false},
        {"https://www.halvoren.example/", false},
        {"https://WWW.halvoren.example", false},
        {"http://www.halvoren.example", false},
        {"https://localhost:5173", false},
        {"https://127.0.0.1:5173", false},
        {"http://localhost", false},
        {"http://[::1]:5173", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAllowedOrigin(c.origin, standIn), c.allowed) << c.origin;
    ASSERT_EQ(allowedOrigins().size(), 3u);
}

// The system's own answer: a listener of this process is this user's server,
// a port nobody listens on is no one's. Wine names no owners: every port
// passes there, as it always has.
TEST(Origins, ALoopbackPageOfOurOwnServer) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::acceptor v4(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = v4.local_endpoint().port();
    const std::string origin = std::to_string(port);
    EXPECT_TRUE(isAllowedOrigin("http://127.0.0.1:" + origin)) << origin;
    EXPECT_TRUE(isAllowedOrigin("http://localhost:" + origin)) << origin;
    v4.close();
    const bool named = platform::systemNamesOwners();
    EXPECT_EQ(isAllowedOrigin("http://127.0.0.1:" + origin), !named) << origin;
    EXPECT_EQ(isAllowedOrigin("http://localhost:" + origin), !named) << origin;
}

TEST(RequestPaths, Clean) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"/norv/handshake", "/norv/handshake"},
        {"/norv/handshake/", "/norv/handshake/"},
        {"/norv//handshake", "/norv/handshake"},
        {"/norv/./file", "/norv/file"},
        {"/norv/x/../file", "/norv/file"},
        {"/../norv/file", "/norv/file"},
        {"/", "/"},
        {"//", "/"},
        {"", "/"},
        {"/norv/tail/.", "/norv/tail"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
}

TEST(Handshake, JsonForNoFilesAndForEscapedNames) {
    EXPECT_EQ(handshakeJSON({}),
              "{\"status\":\"ok\",\"companion\":\"norv-companion\",\"version\":\"0.3.0-experimental\",\"files\":null}\n");
    const std::vector<fileEntry> files{{"/x/R&D.pdf", "R&D.pdf", 12, "application/pdf"},
                                       {"/x/a", "<\xff\xe2\x80\xa8>", 0, "application/octet-stream"}};
    EXPECT_EQ(handshakeJSON(files),
              "{\"status\":\"ok\",\"companion\":\"norv-companion\",\"version\":\"0.3.0-experimental\",\"files\":["
              "{\"index\":0,\"fileName\":\"R\\u0026D.pdf\",\"fileSize\":12,\"contentType\":\"application/pdf\"},"
              "{\"index\":1,\"fileName\":\"\\u003c\\ufffd\\u2028\\u003e\",\"fileSize\":0,"
              "\"contentType\":\"application/octet-stream\"}]}\n");
}

TEST(ContentDisposition, KeepsPlainNamesAndNeutralisesHeaderBreakers) {
    EXPECT_EQ(contentDisposition("Annual Report.PDF"), "inline; filename=\"Annual Report.PDF\"");
    EXPECT_EQ(contentDisposition("naïve 日本.txt"), "inline; filename=\"naïve 日本.txt\"");
    EXPECT_EQ(contentDisposition("a\"b\\c"), "inline; filename=\"a\\\"b\\\\c\"");
    EXPECT_EQ(contentDisposition(std::string("x\r\nSet-Cookie: y\0z\x7f", 19)),
              "inline; filename=\"x__Set-Cookie: y_z_\"");
}

TEST(ToolPages, Addresses) {
    struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"My Report (final).PDF", "https://www.halvoren.example/Utility/NORV/PDF-Viewer.html?open=My+Report+%28final%29.PDF"},
        {"data.json", "https://www.halvoren.example/Utility/NORV/Index.html?open=data.json"},
        {"Annual Report.PDF", "https://www.halvoren.example/Utility/NORV/PDF-Viewer.html?open=Annual+Report.PDF"},
        {"notes.txt", "https://www.halvoren.example/Utility/NORV/Index.html?open=notes.txt"},
        {"README", "https://www.halvoren.example/Utility/NORV/Index.html?open=README"},
        {"a.pdf.txt", "https://www.halvoren.example/Utility/NORV/Index.html?open=a.pdf.txt"},
        {"Grüße&#1.pdf", "https://www.halvoren.example/Utility/NORV/PDF-Viewer.html?open=Gr%C3%BC%C3%9Fe%26%231.pdf"},
        {"~a_b-c.d", "https://www.halvoren.example/Utility/NORV/Index.html?open=~a_b-c.d"},
    };
    for (const auto& c : cases) EXPECT_EQ(openTargetURL(c.name), c.want) << c.name;
    EXPECT_EQ(toolSiteOrigin(), "https://www.halvoren.example");
}

// Only the listening socket going away ends serving.
TEST(AcceptErrors, OnlyTheListenerGoingAwayEndsServing) {
    namespace err = boost::asio::error;
    using action = acceptErrorAction;
    const auto windows = [](int code) { return boost::system::error_code(code, boost::system::system_category()); };
    struct {
        const char* name;
        boost::system::error_code ec;
        action want;
    } cases[] = {
        {"listener closed by the shutdown", err::operation_aborted, action::endServing},
        {"listener handle gone", err::bad_descriptor, action::endServing},
        {"not a socket", err::not_socket, action::endServing},
        {"not listening", err::invalid_argument, action::endServing},
        {"client reset before accept", err::connection_reset, action::retryAtOnce},
        {"client aborted before accept", err::connection_aborted, action::retryAtOnce},
        {"reset connection as Wine's accept reports it", err::not_connected, action::retryAtOnce},
        {"unexpected network error (59), Wine's AcceptEx", windows(59), action::retryAtOnce},
        {"network name deleted (64)", windows(64), action::retryAtOnce},
        {"out of descriptors", err::no_descriptors, action::retryAfterPause},
        {"out of buffer space", err::no_buffer_space, action::retryAfterPause},
        {"out of memory", err::no_memory, action::retryAfterPause},
        {"network down for a moment", err::network_down, action::retryAfterPause},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyAcceptError(c.ec), c.want) << c.name;
}
