// Fuzzes whole requests through the route table: each input goes as raw bytes
// to a real server on a loopback port, which must finish with the connection
// within a deadline, answer only in HTTP, and still answer a handshake after.
#include "app/logging.hpp"
#include "base/format.hpp"
#include "service/files.hpp"
#include "service/http_server.hpp"
#include "service/idle.hpp"
#include "service/routes.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace fuzzcheck;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// How long the server may take to finish with one input's connection. Small
// inputs take milliseconds; this only has to tell a hang from slowness under
// the sanitizers.
constexpr auto replyDeadline = 10s;

std::shared_ptr<halvoren::httpServer>* liveServer = nullptr;

struct fixture {
    std::uint16_t port = 0;
    std::atomic<int> shutdownRequests{0};
};

// Owns a socket descriptor.
struct socketHandle {
    int fd = -1;
    explicit socketHandle(int f) : fd(f) {}
    ~socketHandle() {
        if (fd >= 0) ::close(fd);
    }
    socketHandle(const socketHandle&) = delete;
    socketHandle& operator=(const socketHandle&) = delete;
};

std::string writeTempFile(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
    const auto p = folder / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

// The server, started once for the whole run, serving three entries: a small
// text file with a name that needs quoting, an empty file, and a file that
// has gone missing.
fixture& server() {
    static fixture* f = [] {
        auto* fx = new fixture;
        halvoren::setLogSinks({}); // the lines are formatted, but go nowhere
        const auto folder = std::filesystem::temp_directory_path() / ("halvoren-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::string text;
        for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " <&> \xC3\xA9\xE2\x80\xA8 \xFF\n";
        auto store = std::make_shared<halvoren::fileStore>();
        store->add({writeTempFile(folder, "a.txt", text), "r\"&d <x>\\.txt", static_cast<std::int64_t>(text.size()),
                    "text/plain"});
        store->add({writeTempFile(folder, "empty.pdf", ""), "empty.pdf", 0, "application/pdf"});
        store->add({(folder / "gone.pdf").string(), "gone.pdf", 1234, "application/pdf"});
        auto idle = std::make_shared<halvoren::idleWatch>();
        // The threads and the server live as long as the fuzzing process.
        auto* threads = new halvoren::runtime;
        auto routes = halvoren::buildMux(
            store, idle, threads->pool(), [fx] { ++fx->shutdownRequests; },
            [](const std::string& p) -> halvoren::fault { return halvoren::errorf("cannot read %q: refused", p); });
        auto srv = halvoren::makeServer(*threads, "127.0.0.1", 0, std::move(routes));
        if (const auto err = halvoren::bindServer(*srv)) fail("cannot bind the server", err->message);
        halvoren::startServing(srv);
        fx->port = halvoren::boundPort(*srv);
        liveServer = new std::shared_ptr<halvoren::httpServer>(srv);
        std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                     ("halvoren-fuzz-" + std::to_string(::getpid()))); });
        return fx;
    }();
    return *f;
}

// Whether a failed connect says something about this side rather than about
// the server. libFuzzer's timeout alarm interrupts a connect now and then
// (EINTR), and the client side can run out of local ports (every exchange
// leaves one in TIME_WAIT) or kernel buffers without the server doing anything
// wrong; those are retried on a new socket. A refusal or a timeout means the
// server stopped listening or accepting, and running out of descriptors means
// the server, which shares this process, holds on to them: those are findings.
bool clientSideConnectFailure(int err) {
    return err == EADDRNOTAVAIL || err == EADDRINUSE || err == EAGAIN || err == EINTR || err == ENOBUFS ||
           err == ENOMEM;
}

// How long a client-side connect failure is retried before the run stops.
constexpr auto connectRetryLimit = 15s;

// Connects retried, and the last reason, reported when the run ends so a run
// that only got through by waiting says so.
std::atomic<long> connectRetries{0};
std::string lastRetryReason;

void reportRetries() {
    if (const long n = connectRetries.load())
        std::fprintf(stderr, "fuzz_request: %ld connects retried after a failure on this side (last: %s)\n", n,
                     lastRetryReason.c_str());
}

int connectTo(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto giveUp = steadyClock::now() + connectRetryLimit;
    auto pause = 1ms;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int err = 0;
        if (fd < 0) {
            err = errno;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        } else {
            err = errno;
            ::close(fd);
        }
        const std::string reason = std::string(fd < 0 ? "socket: " : "connect: ") + std::strerror(err) + " (errno " +
                                   std::to_string(err) + ")";
        if (!clientSideConnectFailure(err)) fail("cannot connect to the server", reason);
        if (steadyClock::now() >= giveUp)
            fail("cannot connect to the server: this machine had no free connection for too long", reason);
        if (connectRetries++ == 0) std::atexit(reportRetries);
        lastRetryReason = reason;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Sends `request`, closes the sending side, and reads until the server
// closes the connection. Fails when that takes longer than the deadline.
std::string exchangeBytes(std::uint16_t port, std::string_view request, const char* what) {
    socketHandle s(connectTo(port));
    const auto deadline = steadyClock::now() + replyDeadline;
    std::size_t sent = 0;
    bool writing = true;
    std::string reply;
    char buf[65536];
    for (;;) {
        if (writing && sent == request.size()) {
            ::shutdown(s.fd, SHUT_WR);
            writing = false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
        if (left.count() <= 0) fail(what, request);
        pollfd p{s.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size(); // the server closed early
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                break; // reset: the server is done with this connection too
            }
            // Only the head matters; a long body is read and dropped.
            if (reply.size() < 4096) reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    return reply;
}

// Every "Content-Range: bytes A-B/S" in the reply names bytes inside the
// file (A <= B < S), and every "bytes */S" is a bare size.
void checkContentRanges(const std::string& reply) {
    static constexpr std::string_view name = "\r\nContent-Range: bytes ";
    for (auto at = reply.find(name); at != std::string::npos; at = reply.find(name, at + 1)) {
        const auto end = reply.find("\r\n", at + name.size());
        if (end == std::string::npos) break;
        const std::string value = reply.substr(at + name.size(), end - at - name.size());
        long long first = 0, last = 0, total = 0;
        if (value.rfind("*/", 0) == 0) {
            check(std::sscanf(value.c_str(), "*/%lld", &total) == 1, "malformed unsatisfied Content-Range", value);
            continue;
        }
        check(std::sscanf(value.c_str(), "%lld-%lld/%lld", &first, &last, &total) == 3, "malformed Content-Range",
              value);
        check(0 <= first && first <= last && last < total, "Content-Range names bytes outside the file", value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fixture& fx = server();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string reply = exchangeBytes(fx.port, input, "the server did not finish with a request in time");
    check(reply.empty() || reply.rfind("HTTP/1.", 0) == 0, "the server answered with something other than HTTP",
          reply.substr(0, 200));
    checkContentRanges(reply);

    static constexpr std::string_view handshake =
        "GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://norv.halvoren.example\r\n"
        "Connection: close\r\n\r\n";
    const std::string after = exchangeBytes(fx.port, handshake, "the server stopped answering after a request");
    check(after.rfind("HTTP/1.1 200 ", 0) == 0, "the handshake after a request did not get 200", after.substr(0, 200));
    return 0;
}
