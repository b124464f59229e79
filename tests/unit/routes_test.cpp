// The pure pieces of the loopback API: origin policy, request-path cleaning,
// the handshake JSON, Content-Disposition, and the tool page addresses.
#include "app/companion.hpp"
#include "service/dispatch.hpp"
#include "service/http_server.hpp"
#include "service/routes.hpp"
#include "shell/tray_texts.hpp"

#include <gtest/gtest.h>

using namespace halvoren;

TEST(Origins, AllowedAndRejected) {
    struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://norv.halvoren.example", true},
        {"https://halvoren.example", true},
        {"https://www.halvoren.example", true},
        {"http://localhost:5173", true},
        {"http://localhost:", true},
        {"http://127.0.0.1:", true},
        {"http://127.0.0.1:not-a-port", true},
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
    for (const auto& c : cases) EXPECT_EQ(isAllowedOrigin(c.origin), c.allowed) << c.origin;
    ASSERT_EQ(allowedOrigins().size(), 3u);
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
