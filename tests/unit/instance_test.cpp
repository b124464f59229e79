// The probe and the hand-off against small listeners on free loopback ports.
#include "app/instance.hpp"

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "service/use_tuple.hpp"
#include "testutil.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using namespace halvoren;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// A listener on a free loopback port that records each request head and
// answers with whatever `answer` returns for it; nullopt keeps the
// connection open without a word.
class testListener {
public:
    using answerFn = std::function<std::optional<std::string>(const std::string& head)>;

    explicit testListener(answerFn answer) : acceptor_(ioc_), answer_(std::move(answer)) {
        const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(local.protocol());
        acceptor_.bind(local);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~testListener() {
        ioc_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

    static std::optional<std::string> status(int code) {
        return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string data;
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", useTuple);
        if (ec) co_return;
        const std::string head = data.substr(0, n);
        {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
        }
        if (const auto reply = answer_(head)) {
            co_await asio::async_write(socket, asio::buffer(*reply), useTuple);
            co_return;
        }
        asio::steady_timer hold(ioc_, std::chrono::seconds(30));
        co_await hold.async_wait(useTuple);
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    answerFn answer_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

// A port on which nothing listens (it was free a moment ago).
std::uint16_t freePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

template <class F>
milliseconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

std::string requestTarget(const std::string& head) {
    const auto first = head.find(' ');
    return head.substr(first + 1, head.find(' ', first + 1) - first - 1);
}

bool hasHeader(const std::string& head, const std::string& line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool hasHeaderNamed(const std::string& head, const std::string& name) {
    return asciiLower(head).find("\r\n" + name + ":") != std::string::npos;
}

bool companionOn(std::uint16_t port) { return probePort(testutil::waitLoop(), port).holder == portHolder::companion; }

} // namespace

TEST(Probe, NothingListeningIsFalseAtOnce) {
    const std::uint16_t port = freePort();
    bool running = true;
    EXPECT_LT(timed([&] { running = companionOn(port); }), milliseconds(250));
    EXPECT_FALSE(running);
}

TEST(Probe, SilentListenerIsFalseAfterTheLimit) {
    testListener silent([](const std::string&) { return std::nullopt; });
    bool running = true;
    const auto took = timed([&] { running = companionOn(silent.port()); });
    EXPECT_FALSE(running);
    EXPECT_GE(took, milliseconds(280));
    EXPECT_LT(took, milliseconds(1000));
}

TEST(Probe, OnlyStatus200IsACompanion) {
    // `answered`: what the probe tells of a holder that is not a companion,
    // which the port-taken message goes by.
    const struct {
        const char* name;
        std::optional<std::string> reply;
        bool want;
        std::optional<unsigned> answered;
    } cases[] = {
        {"200", testListener::status(200), true, std::nullopt},
        {"403 from the origin policy", testListener::status(403), false, 403},
        {"404", testListener::status(404), false, 404},
        {"not HTTP", std::string("hello there\r\n\r\n"), false, std::nullopt},
        {"closed without answer", std::string(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        testListener l([&](const std::string&) { return c.reply; });
        const portFinding found = probePort(testutil::waitLoop(), l.port());
        EXPECT_EQ(found.holder == portHolder::companion, c.want) << c.name;
        EXPECT_EQ(found.answered, c.answered) << c.name;
        const auto heads = l.heads();
        ASSERT_EQ(heads.size(), 1u) << c.name;
        EXPECT_EQ(heads[0].rfind("GET /norv/handshake HTTP/1.1\r\n", 0), 0u) << heads[0];
        const std::string host = "127.0.0.1:" + std::to_string(l.port());
        EXPECT_TRUE(hasHeader(heads[0], "Host: " + host)) << heads[0];
        EXPECT_TRUE(hasHeader(heads[0], "Origin: http://" + host)) << heads[0];
    }
}

TEST(HandOff, EscapesEveryPathAndSendsNoBrowserHeaders) {
    testListener l([](const std::string&) { return testListener::status(200); });
    testutil::tempFolder tmp;
    const std::string name = "a b&c#d+e%f=g?h\xc3\xa9.pdf";
    const std::string abs = tmp.path(name);
    ASSERT_TRUE(handOff(testutil::waitLoop(), {abs}, l.port()));

    const auto heads = l.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string target = requestTarget(heads[0]);
    EXPECT_EQ(target, "/norv/open?path=" + queryEscape(abs));
    // The file name's part of the query, escaped by hand.
    const std::string tail = "a+b%26c%23d%2Be%25f%3Dg%3Fh%C3%A9.pdf";
    EXPECT_EQ(target.substr(target.size() - tail.size()), tail);
    EXPECT_EQ(percentDecode(target.substr(std::string("/norv/open?path=").size()), true), abs);

    EXPECT_TRUE(hasHeader(heads[0], "Host: 127.0.0.1:" + std::to_string(l.port()))) << heads[0];
    for (const char* name : {"origin", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest", "referer"})
        EXPECT_FALSE(hasHeaderNamed(heads[0], name)) << name << " in " << heads[0];
}

TEST(HandOff, RelativePathsUseThisProcessesWorkingFolder) {
    testListener l([](const std::string&) { return testListener::status(200); });
    testutil::tempFolder tmp;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(testutil::fsPath(tmp.root()));
    const bool ok = handOff(testutil::waitLoop(), {"sub/../x.txt", ""}, l.port());
    std::filesystem::current_path(before);
    ASSERT_TRUE(ok);

    const auto heads = l.heads();
    ASSERT_EQ(heads.size(), 2u);
    const std::string prefix = "/norv/open?path=";
    EXPECT_EQ(percentDecode(requestTarget(heads[0]).substr(prefix.size()), true), tmp.path("x.txt"));
    EXPECT_EQ(percentDecode(requestTarget(heads[1]).substr(prefix.size()), true), tmp.root());
}

TEST(HandOff, AFailingPathDoesNotStopTheOthers) {
    testListener l([](const std::string& head) {
        return head.find("missing") != std::string::npos ? testListener::status(400) : testListener::status(200);
    });
    testutil::tempFolder tmp;
    EXPECT_FALSE(handOff(testutil::waitLoop(), {tmp.path("one"), tmp.path("missing"), tmp.path("three")}, l.port()));
    const auto heads = l.heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[0].find("one"), std::string::npos);
    EXPECT_NE(heads[2].find("three"), std::string::npos);
}

TEST(HandOff, TellsWhyEachPathWasNotTaken) {
    testutil::tempFolder tmp;
    const std::string missing = tmp.path("missing \"x\".pdf");
    const std::string refusal = format("cannot read %q: stat: no such file or directory\n", missing);
    testListener l([&](const std::string& head) -> std::optional<std::string> {
        if (head.find("missing") == std::string::npos) return testListener::status(200);
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(refusal.size()) +
               "\r\nConnection: close\r\n\r\n" + refusal;
    });
    std::string whyNot;
    EXPECT_FALSE(handOff(testutil::waitLoop(), {tmp.path("taken"), missing}, l.port(), &whyNot));
    // The path once, in front; the answer's own mention of it goes.
    EXPECT_EQ(whyNot, format("%q: it answered 400 %q", missing, "cannot read: stat: no such file or directory"));

    whyNot.clear();
    EXPECT_FALSE(handOff(testutil::waitLoop(), {tmp.path("a"), tmp.path("b")}, freePort(), &whyNot));
    const std::string first = format("%q: ", tmp.path("a"));
    EXPECT_EQ(whyNot.rfind(first, 0), 0u) << whyNot;
    EXPECT_GT(whyNot.find("; " + format("%q: ", tmp.path("b"))), first.size()) << whyNot;
}

TEST(HandOff, EachRequestHasTwoSeconds) {
    testListener l([](const std::string& head) {
        return head.find("slow") != std::string::npos ? std::nullopt : testListener::status(200);
    });
    testutil::tempFolder tmp;
    bool ok = true;
    std::string whyNot;
    const auto took = timed([&] { ok = handOff(testutil::waitLoop(), {tmp.path("slow"), tmp.path("fast")}, l.port(), &whyNot); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(whyNot, format("%q: no answer in time", tmp.path("slow")));
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(4000));
    EXPECT_EQ(l.heads().size(), 2u);
}

TEST(HandOff, NothingListeningFailsEveryPath) {
    EXPECT_FALSE(handOff(testutil::waitLoop(), {"a", "b"}, freePort()));
}

// A copy that lost a start-up race looks again every raceProbeInterval until
// the winner answers 200, or gives up once the window has passed.
TEST(RaceProbe, LooksAgainUntilTheWinnerAnswersOrTheWindowEnds) {
    std::atomic<int> asked{0};
    // Not ready for the first three probes (as a winner still starting up).
    testListener late([&](const std::string&) { return testListener::status(++asked <= 3 ? 503 : 200); });
    bool found = false;
    const auto companionWithin = [](milliseconds window, std::uint16_t port) {
        return companionAnswersWithin(testutil::waitLoop(), window, port).holder == portHolder::companion;
    };
    const auto took = timed([&] { found = companionWithin(milliseconds(2000), late.port()); });
    EXPECT_TRUE(found);
    EXPECT_EQ(asked.load(), 4);
    EXPECT_GE(took, 3 * raceProbeInterval - milliseconds(10));
    EXPECT_LT(took, milliseconds(1500));

    testListener never([](const std::string&) { return testListener::status(503); });
    const auto gaveUp = timed([&] { found = companionWithin(milliseconds(500), never.port()); });
    EXPECT_FALSE(found);
    EXPECT_GE(gaveUp, milliseconds(500));
    EXPECT_LT(gaveUp, milliseconds(1500));
    // One probe at the start, one per interval, one at the end of the window.
    EXPECT_GE(never.heads().size(), 5u);
    EXPECT_LE(never.heads().size(), 7u);

    // A zero window is a single look.
    const std::uint16_t nobody = freePort();
    EXPECT_FALSE(companionWithin(milliseconds(0), nobody));
}
