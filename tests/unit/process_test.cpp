// Starting programs with exact arguments, Windows argument quoting, and the
// file operations of the self-install.
#include "base/format.hpp"
#include "platform/args.hpp"
#include "platform/filecopy.hpp"
#include "platform/process.hpp"

#include "child.hpp"
#include "testutil.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace halvoren::platform;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testutil::readFile;
using testutil::writeFile;

namespace {

// The arguments of a command line (after the program name), parsed by the
// documented rules of CommandLineToArgvW and the C runtime: space and tab
// separate; 2n backslashes and a quote give n backslashes and open or close a
// quoted part; 2n+1 backslashes and a quote give n backslashes and a literal
// quote; other backslashes are literal; inside a quoted part "" is a quote.
std::vector<std::string> parseWindowsArguments(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const auto isBlank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
    for (;;) {
        while (i < line.size() && isBlank(i)) ++i;
        if (i == line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !isBlank(i))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || !isBlank(i))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
}

const struct {
    const char* name;
    std::string arg;
    std::string quoted;
} quotingCases[] = {
    {"plain", "abc", "abc"},
    {"empty", "", "\"\""},
    {"space", "a b", "\"a b\""},
    {"tab", "a\tb", "\"a\tb\""},
    {"windows path with space", "C:\\Docs\\My file.pdf", "\"C:\\Docs\\My file.pdf\""},
    {"backslashes alone stay", "C:\\Docs\\", "C:\\Docs\\"},
    {"trailing backslash before closing quote", "C:\\My Docs\\", "\"C:\\My Docs\\\\\""},
    {"two trailing backslashes", "a b\\\\", "\"a b\\\\\\\\\""},
    {"quote", "say\"hi", "say\\\"hi"},
    {"quote with space", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"backslash before quote", "a\\\"b", "a\\\\\\\"b"},
    {"only a quote", "\"", "\\\""},
    {"non-ASCII", "d\xc3\xa9j\xc3\xa0 vu", "\"d\xc3\xa9j\xc3\xa0 vu\""},
};

} // namespace

TEST(WindowsQuoting, Table) {
    for (const auto& c : quotingCases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.name;
}

TEST(WindowsQuoting, RoundTripThroughTheParser) {
    std::vector<std::string> all;
    std::string line;
    for (const auto& c : quotingCases) {
        EXPECT_EQ(parseWindowsArguments(quoteWindowsArgument(c.arg)), std::vector<std::string>{c.arg}) << c.name;
        all.push_back(c.arg);
        if (!line.empty()) line += ' ';
        line += quoteWindowsArgument(c.arg);
    }
    // Tricky neighbours: one command line with every case in a row.
    EXPECT_EQ(parseWindowsArguments(line), all);
}

// Run in a started copy of this program (see childCommand): writes what it
// received, one argument per line with its length, whether its standard
// input is at its end at once, and the base name of its own executable.
TEST(ProcessChild, DISABLED_ReportArguments) {
    const auto out = getEnv(testutil::childReportVariable);
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> raw = testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (auto& a : raw) argv.push_back(a.data());
    std::string report;
    for (const auto& a : commandLineArguments(static_cast<int>(argv.size()), argv.data())) {
        if (a.rfind("--gtest", 0) == 0) continue;
        report += std::to_string(a.size()) + ":" + a + "\n";
    }
    char c;
    report += std::fread(&c, 1, 1, stdin) == 0 ? "stdin:eof\n" : "stdin:data\n";
    const auto self = ownExecutablePath();
    report += "self:" + (self ? baseName(*self) : self.err().message) + "\n";
    writeFile(*out + ".part", report);
    ASSERT_FALSE(renameReplacing(*out + ".part", *out).has_value());
    // Stays alive, when asked to, until the parent has seen what it needs (or
    // has gone and taken its temp folder with it).
    if (const auto hold = getEnv(testutil::childHoldVariable)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (readFile(*hold).empty() && !readFile(*out).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(StartProcess, ArgumentsArriveIntact) {
    testutil::tempFolder tmp;
    testutil::envGuard env;
    const std::string out = tmp.path("report.txt");
    env.set(testutil::childReportVariable, out);
    const auto self = ownExecutablePath();
    ASSERT_TRUE(self.ok()) << self.err().message;

    const std::vector<std::string> args = {"a b", "", "say \"hi\"", "C:\\My Docs\\", "tab\there", "x\\\\\"y", "plain"};
    const auto started = startProcess(*self, testutil::childCommand(args));
    ASSERT_FALSE(started.has_value()) << started->message;
    EXPECT_EQ(testutil::waitForChildReport(out), testutil::expectedChildReport(args, baseName(*self)));
}

static void expectNoSocketInherited(standardHandles handles) {
    testutil::tempFolder tmp;
    testutil::envGuard env;
    const std::string out = tmp.path("report.txt");
    const std::string release = tmp.path("release.txt");
    env.set(testutil::childReportVariable, out);
    env.set(testutil::childHoldVariable, release);
    struct releaseChild {
        std::string path;
        ~releaseChild() { writeFile(path, "go"); }
    } releaser{release};

    asio::io_context ioc;
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto listener = std::make_unique<tcp::acceptor>(ioc, any);
    const tcp::endpoint bound = listener->local_endpoint();
    const auto self = ownExecutablePath();
    ASSERT_TRUE(self.ok());
    const auto started = startProcess(*self, testutil::childCommand({}), handles);
    ASSERT_FALSE(started.has_value()) << started->message;
    ASSERT_FALSE(testutil::waitForChildReport(out).empty());

    // With the child still running, our port must be free again once we
    // close our socket: a child holding a copy would keep it listening.
    listener.reset();
    tcp::acceptor again(ioc);
    boost::system::error_code ec;
    again.open(bound.protocol(), ec);
    if (!ec) again.bind(bound, ec);
    if (!ec) again.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(StartProcess, ChildDoesNotInheritAListeningSocket) {
    expectNoSocketInherited(standardHandles::none);
    // Wine 8 accepts PROC_THREAD_ATTRIBUTE_HANDLE_LIST but passes every
    // inheritable handle all the same (measured: this part then fails).
    if (testutil::runningUnderWine()) GTEST_SKIP() << "Wine ignores the inherited-handle list";
    expectNoSocketInherited(standardHandles::shareOutput);
}

TEST(StartProcess, MissingProgramFails) {
    testutil::tempFolder tmp;
    const std::string missing = tmp.path("no-such-program.exe");
    const auto f = startProcess(missing, {});
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->message.find(halvoren::quote(missing)), std::string::npos) << f->message;
    EXPECT_TRUE(startProcess("halvoren-no-such-program-on-path", {}).has_value());
}

TEST(OwnPath, IsAbsoluteAndResolvesToItself) {
    const auto self = ownExecutablePath();
    ASSERT_TRUE(self.ok()) << self.err().message;
    const auto abs = makeAbsolute(*self);
    ASSERT_TRUE(abs.ok());
    EXPECT_EQ(*abs, *self);
    const auto resolved = resolveLinks(*self);
    ASSERT_TRUE(resolved.ok()) << resolved.err().message;
    EXPECT_EQ(baseName(*resolved), baseName(*self));
}

TEST(ResolveLinks, MissingFileFails) {
    testutil::tempFolder tmp;
    EXPECT_FALSE(resolveLinks(tmp.path("missing")).ok());
    EXPECT_FALSE(resolveLinks(tmp.path("missing/below")).ok());
}

TEST(FileCopy, StreamsLargerThanTheBufferAndReplacesTarget) {
    testutil::tempFolder tmp;
    const std::string src = tmp.path("s\xc3\xa9lf.exe");
    const std::string tmpPath = tmp.path("installed.exe.new");
    const std::string dst = tmp.path("installed.exe");
    std::string bytes;
    for (std::size_t i = 0; i < copyBufferSize * 2 + 12345; ++i) bytes += static_cast<char>(i * 7 % 251);
    writeFile(src, bytes);
    writeFile(tmpPath, std::string(copyBufferSize * 3, 'L')); // leftover, longer than the copy
    writeFile(dst, "old");

    auto in = openCopySource(src);
    ASSERT_TRUE(in.ok()) << in.err().message;
    auto out = openCopyTarget(tmpPath);
    ASSERT_TRUE(out.ok()) << out.err().message;
    EXPECT_FALSE(copyStream(*in, src, *out, tmpPath).has_value());
    EXPECT_FALSE(closeFile(*out, tmpPath).has_value());
    EXPECT_FALSE(renameReplacing(tmpPath, dst).has_value());
    EXPECT_EQ(readFile(dst), bytes);
    EXPECT_FALSE(openCopySource(tmpPath).ok());
}

TEST(FileCopy, FailuresNameTheOperationAndPath) {
    testutil::tempFolder tmp;
    const std::string missing = tmp.path("missing");
    const auto r = openCopySource(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message.rfind("open " + halvoren::quote(missing) + ": ", 0), 0u) << r.err().message;
    EXPECT_FALSE(openCopyTarget(tmp.path("no-folder/x")).ok());

    const auto rm = removeFile(missing);
    ASSERT_TRUE(rm.has_value());
    EXPECT_EQ(rm->message.rfind("remove " + halvoren::quote(missing) + ": ", 0), 0u) << rm->message;

    const auto mv = renameReplacing(missing, tmp.path("other"));
    ASSERT_TRUE(mv.has_value());
    const std::string renaming = "rename " + halvoren::quote(missing) + " to " + halvoren::quote(tmp.path("other"));
    EXPECT_EQ(mv->message.rfind(renaming + ": ", 0), 0u) << mv->message;

    writeFile(tmp.path("gone"), "x");
    EXPECT_FALSE(removeFile(tmp.path("gone")).has_value());
    EXPECT_FALSE(openCopySource(tmp.path("gone")).ok());
}
