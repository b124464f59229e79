// The real route handlers without a socket: ranges and conditional requests
// of the file route, the router's redirects and refusals, the framing of
// HEAD and HTTP/1.0 answers, a file cut short while it is sent, and the tail
// stream's polls, each answer written to memory.
#include "answers.hpp"
#include "base/format.hpp"
#include "service/files.hpp"
#include "service/httpdate.hpp"
#include "service/idle.hpp"
#include "service/routes.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

using namespace halvoren;
using answers::memoryClient;
using answers::readAnswer;

namespace {

constexpr const char* origin = "https://norv.halvoren.example";

// A companion's routes over files in a folder of the test's own.
struct served {
    testutil::tempFolder dir;
    answers::bench bench;
    std::shared_ptr<fileStore> store = std::make_shared<fileStore>();
    std::shared_ptr<idleWatch> idle = std::make_shared<idleWatch>();
    int shutdowns = 0;
    routeTable routes = buildMux(
        store, idle, bench.pool, [this] { ++shutdowns; },
        [](const std::string& p) -> fault { return errorf("cannot read %q: refused", p); });

    // Adds a file with `bytes`; its index in the store.
    int add(const std::string& name, const std::string& bytes) {
        const std::string path = dir.path(name);
        testutil::writeFile(path, bytes);
        auto entry = loadFileEntry(path);
        EXPECT_TRUE(entry) << path;
        store->add(*entry);
        return static_cast<int>(store->count()) - 1;
    }

    readAnswer ask(const std::string& raw, memoryClient& client) { return bench.ask(routes, raw, client); }
    readAnswer ask(const std::string& raw) {
        memoryClient client;
        return ask(raw, client);
    }
};

// A GET or HEAD of `target` from the tool's page, with `extra` header lines.
std::string request(const std::string& target, const std::string& extra = "", const char* method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + origin + "\r\n" +
           extra + "\r\n";
}

} // namespace

TEST(FileRoute, RangesAndConditionsOnTheRealHandler) {
    served s;
    const int index = s.add("doc.txt", "abcdefghij");
    const std::string target = "/norv/file?index=" + std::to_string(index);
    const readAnswer plain = s.ask(request(target));
    ASSERT_EQ(plain.status, 200u);
    const std::string modified = plain.field("Last-Modified");
    ASSERT_TRUE(parseHttpDate(modified)) << modified;
    const std::string earlier = formatHttpDate(*parseHttpDate(modified) - 3600);
    const std::string later = formatHttpDate(*parseHttpDate(modified) + 3600);

    struct {
        const char* name;
        std::string headers;
        unsigned status;
        std::string body;         // for 206 with several ranges: ignored, see below
        std::string contentRange; // "" when the answer has none
    } cases[] = {
        {"the whole file", "", 200, "abcdefghij", ""},
        {"a first-last range", "Range: bytes=0-3\r\n", 206, "abcd", "bytes 0-3/10"},
        {"a suffix", "Range: bytes=-3\r\n", 206, "hij", "bytes 7-9/10"},
        {"an open end", "Range: bytes=7-\r\n", 206, "hij", "bytes 7-9/10"},
        {"an end past the file is clipped", "Range: bytes=5-100\r\n", 206, "fghij", "bytes 5-9/10"},
        {"a start past the end", "Range: bytes=20-30\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"not bytes", "Range: items=0-1\r\n", 416, "invalid range\n", ""},
        {"reversed", "Range: bytes=5-1\r\n", 416, "invalid range\n", ""},
        // RFC 9110 section 13.2.2: If-Modified-Since only where If-None-Match is absent.
        {"not modified since", "If-Modified-Since: " + modified + "\r\n", 304, "", ""},
        {"modified since", "If-Modified-Since: " + earlier + "\r\n", 200, "abcdefghij", ""},
        {"any tag matches If-None-Match *", "If-None-Match: *\r\n", 304, "", ""},
        {"a tag list wins over the date", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n", 200,
         "abcdefghij", ""},
        {"no tag matches If-Match", "If-Match: \"x\"\r\n", 412, "", ""},
        {"If-Match * matches", "If-Match: *\r\n", 200, "abcdefghij", ""},
        {"unmodified since a later date", "If-Unmodified-Since: " + later + "\r\n", 200, "abcdefghij", ""},
        {"modified after the date", "If-Unmodified-Since: " + earlier + "\r\n", 412, "", ""},
        // If-Range: only the file's own date keeps the range.
        {"If-Range with the file's date", "Range: bytes=0-1\r\nIf-Range: " + modified + "\r\n", 206, "ab",
         "bytes 0-1/10"},
        {"If-Range with another date", "Range: bytes=0-1\r\nIf-Range: " + earlier + "\r\n", 200, "abcdefghij", ""},
        {"If-Range with a tag", "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n", 200, "abcdefghij", ""},
    };
    for (const auto& c : cases) {
        const readAnswer a = s.ask(request(target, c.headers));
        EXPECT_TRUE(a.complete) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.message.body(), c.body) << c.name;
        EXPECT_EQ(a.field("Content-Range"), c.contentRange) << c.name;
        // A 304 names no length: it has no body.
        EXPECT_EQ(a.field("Content-Length"), c.status == 304 ? "" : std::to_string(c.body.size())) << c.name;
        EXPECT_EQ(a.field("Access-Control-Allow-Origin"), origin) << c.name;
        if (c.status == 304) {
            EXPECT_EQ(a.field("Content-Type"), "") << c.name;
        }
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(a.field("Accept-Ranges"), "bytes") << c.name;
        }
    }
}

TEST(FileRoute, SeveralRangesMakeOneMultipartBody) {
    served s;
    const int index = s.add("doc.txt", "abcdefghij");
    const readAnswer a = s.ask(request("/norv/file?index=" + std::to_string(index), "Range: bytes=0-1,-2\r\n"));
    ASSERT_EQ(a.status, 206u);
    ASSERT_TRUE(a.complete);
    std::smatch m;
    const std::string type = a.field("Content-Type");
    ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
    const std::string b = m[1];
    EXPECT_EQ(a.message.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\nab\r\n--" +
                                    b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain\r\n\r\nij\r\n--" +
                                    b + "--\r\n");
}

TEST(FileRoute, AFileCutShortWhileSentEndsItsAnswerShort) {
    // Cut after the head has gone out: the bytes before the new end are the
    // file's, and the answer never completes, with wrong bytes or padding.
    served s;
    std::string bytes;
    for (int i = 0; bytes.size() < 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
    const int index = s.add("big.bin", bytes);
    const std::string path = s.dir.path("big.bin");
    constexpr std::size_t newEnd = 300000;
    memoryClient client;
    std::error_code cut;
    client.beforeWrite = [&](int write) {
        if (write == 1) std::filesystem::resize_file(testutil::fsPath(path), newEnd, cut);
    };
    const readAnswer a = s.ask(request("/norv/file?index=" + std::to_string(index)), client);
    if (cut) GTEST_SKIP() << "this system refuses to cut a file that is open: " << cut.message();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.field("Content-Length"), std::to_string(bytes.size()));
    EXPECT_FALSE(a.complete);
    EXPECT_TRUE(a.closes);
    const std::string body = a.raw.substr(a.raw.find("\r\n\r\n") + 4);
    EXPECT_LT(body.size(), bytes.size());
    const std::size_t exact = std::min(body.size(), newEnd);
    EXPECT_EQ(body.substr(0, exact), bytes.substr(0, exact));
}

TEST(Router, RedirectsAndRefusals) {
    served s;
    s.add("doc.txt", "abc");
    struct {
        const char* name;
        std::string raw;
        unsigned status;
        std::string body;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"an unclean path goes to its clean form, query kept", request("/norv/../norv//handshake?x=1"), 301,
         "<a href=\"/norv/handshake?x=1\">Moved Permanently</a>.\n\n",
         {{"Location", "/norv/handshake?x=1"}, {"Content-Type", "text/html; charset=utf-8"}}},
        {"a HEAD redirect has a type and no body", request("/norv/./handshake", "", "HEAD"), 301, "",
         {{"Location", "/norv/handshake"}, {"Content-Type", "text/html; charset=utf-8"}}},
        {"another method's redirect has neither", request("/norv/./handshake", "", "POST"), 301, "",
         {{"Location", "/norv/handshake"}, {"Content-Type", ""}}},
        {"no route", request("/norv/nothing"), 404, "404 page not found\n",
         {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
        {"a trailing slash is a path of its own", request("/norv/handshake/"), 404, "404 page not found\n", {}},
        {"an asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n", {}},
        {"a page of another site", "GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: https://evil.example\r\n\r\n",
         403, "origin not allowed\n", {{"Access-Control-Allow-Origin", ""}}},
        {"a preflight", "OPTIONS /norv/file HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + std::string(origin) + "\r\n\r\n",
         204, "", {{"Access-Control-Allow-Origin", origin}, {"Access-Control-Allow-Methods", "GET, OPTIONS"}}},
        {"an index past the list", request("/norv/file?index=1"), 400, "", {}},
        {"the open route refuses a page", request("/norv/open?path=/x"), 403, "not available to browser requests\n", {}},
    };
    for (const auto& c : cases) {
        const readAnswer a = s.ask(c.raw);
        EXPECT_TRUE(a.complete) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        if (c.status != 400 || !c.body.empty()) {
            EXPECT_EQ(a.message.body(), c.body) << c.name;
        }
        for (const auto& [name, value] : c.fields) EXPECT_EQ(a.field(name), value) << c.name << ": " << name;
    }
    EXPECT_EQ(s.shutdowns, 0);
}

TEST(Router, ConnectionFieldFollowsTheRequest) {
    served s;
    const int index = s.add("doc.txt", "abc");
    const std::string file = "/norv/file?index=" + std::to_string(index);
    struct {
        const char* name;
        std::string raw;
        std::string connection; // the answer's Connection field
        bool closes;
    } cases[] = {
        {"HTTP/1.1 keeps the connection silently", request(file), "", false},
        {"HTTP/1.1 asked to close", request(file, "Connection: close\r\n"), "close", true},
        {"HTTP/1.0 without keep-alive closes", "GET " + file + " HTTP/1.0\r\nOrigin: " + origin + "\r\n\r\n", "close",
         true},
        {"HTTP/1.0 with keep-alive is told so",
         "GET " + file + " HTTP/1.0\r\nConnection: keep-alive\r\nOrigin: " + origin + "\r\n\r\n", "keep-alive", false},
    };
    for (const auto& c : cases) {
        const readAnswer a = s.ask(c.raw);
        EXPECT_EQ(a.status, 200u) << c.name;
        EXPECT_EQ(a.message.body(), "abc") << c.name;
        EXPECT_EQ(a.field("Connection"), c.connection) << c.name;
        EXPECT_EQ(a.closes, c.closes) << c.name;
    }
    // An answer in one write that ends its connection tells the writer so,
    // which may then send it with the close in one packet.
    for (const bool closes : {false, true}) {
        memoryClient client;
        const readAnswer a = s.ask(request("/norv/handshake", closes ? "Connection: close\r\n" : ""), client);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(client.lastWrites, closes ? std::vector<int>{1} : std::vector<int>{}) << closes;
    }
    // A HEAD answer has the GET's head and no body.
    const readAnswer head = s.ask(request(file, "", "HEAD"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.field("Content-Length"), "3");
    EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
}

TEST(TailRoute, PollsSendWhatTheFileGained) {
    served s;
    const int index = s.add("app.log", "one\n");
    const std::string path = s.dir.path("app.log");
    memoryClient client;
    client.goneAfterTicks = 5;
    client.beforeTick = [&](int tick) {
        if (tick == 1) testutil::writeFile(path, "one\ntwo\n"); // grew
        // tick 2: unchanged, nothing is sent
        if (tick == 3) testutil::writeFile(path, "x");                         // cut: sent again from its start
        if (tick == 4) testutil::writeFile(path, "x" + std::string(70000, 'y')); // grew by more than a read
    };
    const readAnswer a = s.ask(request("/norv/tail?index=" + std::to_string(index)), client);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.field("Content-Type"), "text/event-stream");
    EXPECT_EQ(a.field("Cache-Control"), "no-cache");
    EXPECT_EQ(a.field("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(a.closes);
    EXPECT_EQ(client.ticks, 5);
    EXPECT_EQ(a.message.body(), "event: snapshot\ndata: \"one\\n\"\n\n"
                                "event: append\ndata: \"two\\n\"\n\n"
                                "event: append\ndata: \"x\"\n\n"
                                "event: append\ndata: \"" + std::string(70000, 'y') + "\"\n\n");
}

TEST(TailRoute, AClientGoneAtTheSnapshotEndsTheStream) {
    served s;
    const int index = s.add("app.log", "one\n");
    memoryClient client;
    client.goneBeforeWrite = 1; // the head goes out, the snapshot does not
    const readAnswer a = s.ask(request("/norv/tail?index=" + std::to_string(index)), client);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(client.ticks, 0);
    EXPECT_EQ(a.message.body(), "");
}
