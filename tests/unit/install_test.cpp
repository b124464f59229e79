// The self-install, run by the test program on itself: it copies itself into
// a temporary per-user folder and relaunches there as the reporting child.
#include "app/install.hpp"

#include "child.hpp"
#include "app/logging.hpp"
#include "base/format.hpp"
#include "platform/filecopy.hpp"
#include "platform/filelock.hpp"
#include "platform/process.hpp"
#include "platform/userdir.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

using namespace halvoren;
using testutil::readFile;
using testutil::writeFile;

namespace {

class SelfInstall : public ::testing::Test {
public:
    testutil::tempFolder dir;
    testutil::envGuard env;
    std::string folder, canonical, tmp, report;
    std::unique_ptr<testutil::capturedFile> log;

    void SetUp() override {
        env.setPerUserBase(dir.root());
        folder = platform::joinPath(dir.root(), "Halvoren");
        canonical = platform::joinPath(folder, platform::installedProgramName);
        tmp = canonical + ".new";
        report = dir.path("report.txt");
        env.set(testutil::childReportVariable, report);
        log = std::make_unique<testutil::capturedFile>(dir.path("log.txt"));
        setLogSinks({log->sink()});
    }
    void TearDown() override { setLogSinks({platform::standardError()}); }

    // The log's messages without their date and time prefixes.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
        const std::string text = log->read();
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    }

    static std::string ownBytes() {
        const auto self = platform::ownExecutablePath();
        EXPECT_TRUE(self.ok());
        return self ? readFile(*self) : "";
    }

    bool exists(const std::string& path) const { return std::filesystem::exists(testutil::fsPath(path)); }
};

} // namespace

TEST_F(SelfInstall, CanonicalPathCreatesTheFolder) {
    const auto path = canonicalInstallPath();
    ASSERT_TRUE(path.ok()) << path.err().message;
    EXPECT_EQ(*path, canonical);
    EXPECT_TRUE(std::filesystem::is_directory(testutil::fsPath(folder)));
}

TEST_F(SelfInstall, FirstRunInstallsAndRelaunchesWithTheSameArguments) {
    const std::vector<std::string> args = {"My File.pdf", "", "quote\"d", "C:\\Docs dir\\"};
    ASSERT_TRUE(ensureCanonicalInstall(testutil::waitLoop(), testutil::childCommand(args)));
    EXPECT_EQ(messages(), std::vector<std::string>{"installed to " + canonical + " - relaunching from there"});
    EXPECT_EQ(testutil::waitForChildReport(report), testutil::expectedChildReport(args, platform::installedProgramName));
    EXPECT_EQ(readFile(canonical), ownBytes());
    EXPECT_FALSE(exists(tmp));
}

TEST_F(SelfInstall, ReplacesAnEarlierCopyThroughALeftoverNewFile) {
    ASSERT_FALSE(platform::createFolders(folder, platform::perUserFolderMode));
    const std::string own = ownBytes();
    writeFile(canonical, "an older companion");
    writeFile(tmp, std::string(own.size() + 4096, 'x')); // longer than the copy: must be truncated
    ASSERT_TRUE(ensureCanonicalInstall(testutil::waitLoop(), testutil::childCommand({})));
    EXPECT_EQ(testutil::waitForChildReport(report), testutil::expectedChildReport({}, platform::installedProgramName));
    EXPECT_EQ(readFile(canonical), own);
    EXPECT_FALSE(exists(tmp));
}

TEST_F(SelfInstall, FailuresRunInPlaceWithOneLine) {
    const struct {
        const char* name;
        std::function<void(SelfInstall&)> prepare;
        std::string wantPrefix;
    } cases[] = {
        {"no per-user folder", [](SelfInstall& t) { t.env.clearPerUserFolder(); },
         "could not determine an install location, running in place: "},
        {"per-user folder is a file",
         [](SelfInstall& t) { writeFile(t.folder, "not a folder"); },
         "could not determine an install location, running in place: mkdir "},
        {"the .new name is taken by a folder",
         [](SelfInstall& t) { std::filesystem::create_directories(testutil::fsPath(t.tmp)); },
         "could not write to the install location, running in place: open "},
        {"the installed name is a folder that cannot be replaced",
         [](SelfInstall& t) {
             std::filesystem::create_directories(testutil::fsPath(t.canonical));
             writeFile(platform::joinPath(t.canonical, "keep"), "x");
         },
         "could not finish installing to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(testutil::fsPath(folder), ec);
        writeFile(dir.path("log.txt"), "");
        env.setPerUserBase(dir.root());
        c.prepare(*this);
        EXPECT_FALSE(ensureCanonicalInstall(testutil::waitLoop(), {}));
        const auto lines = messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.wantPrefix, 0), 0u) << lines[0];
        EXPECT_FALSE(exists(tmp) && !std::filesystem::is_directory(testutil::fsPath(tmp)));
        EXPECT_FALSE(exists(report));
    }
    // The step that cannot replace the folder names it quoted, then the reason.
    EXPECT_EQ(messages()[0].rfind("could not finish installing to " + quote(canonical) + ", running in place: rename ", 0),
              0u)
        << messages()[0];
}

TEST_F(SelfInstall, InstalledCopyReachedThroughALinkRunsInPlace) {
    const auto self = platform::ownExecutablePath();
    ASSERT_TRUE(self.ok());
    ASSERT_FALSE(platform::createFolders(folder, platform::perUserFolderMode));
    std::error_code ec;
    std::filesystem::create_symlink(testutil::fsPath(*self), testutil::fsPath(canonical), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_FALSE(ensureCanonicalInstall(testutil::waitLoop(), {}));
    EXPECT_TRUE(messages().empty()) << log->read();
    EXPECT_FALSE(exists(tmp));
}

// Another copy holds the install lock while this one starts; what this one
// does once the lock is free (or the wait has run out) depends on what the
// other left in place.
TEST_F(SelfInstall, ACopyThatWaitedForAnotherInstallsOnlyWhatIsMissing) {
    const std::string own = ownBytes();
    const struct {
        const char* name;
        std::string installedBefore;
        std::chrono::milliseconds holdFor; // past installLockPatience: never let go in time
        bool wantRelaunched;
        std::vector<std::string> wantLines;
    } cases[] = {
        {"the other copy installed this very program", own, std::chrono::milliseconds{300}, true,
         {canonical + " is already installed - relaunching from there"}},
        {"the other copy did not finish: an older program is installed", "an older companion",
         std::chrono::milliseconds{300}, true, {"installed to " + canonical + " - relaunching from there"}},
        // A wait past a second says what it waits for while it waits.
        {"the other copy holds on too long", "an older companion", installLockPatience + std::chrono::seconds{2},
         false,
         {"still waiting after 1s for " + canonical + ".lock, held by another copy that is installing",
          "could not install while another copy is still installing, running in place: waited 5s for " + canonical +
              ".lock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The copy relaunched by the case before may still be ending, and
        // Windows deletes no program that runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::remove_all(testutil::fsPath(folder), ec), exists(folder) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::filesystem::remove(testutil::fsPath(report), ec);
        writeFile(dir.path("log.txt"), "");
        ASSERT_FALSE(platform::createFolders(folder, platform::perUserFolderMode));
        writeFile(canonical, c.installedBefore);
        std::filesystem::permissions(testutil::fsPath(canonical), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        const auto before = std::filesystem::last_write_time(testutil::fsPath(canonical));

        auto other = platform::lockFile(canonical + ".lock", std::chrono::milliseconds{0});
        ASSERT_TRUE(other.ok() && other->held());
        std::thread otherCopy([&] {
            std::this_thread::sleep_for(c.holdFor);
            other->release();
        });
        const auto start = std::chrono::steady_clock::now();
        const bool relaunched = ensureCanonicalInstall(testutil::waitLoop(), testutil::childCommand({"a.pdf"}));
        const auto took = std::chrono::steady_clock::now() - start;
        otherCopy.join();

        EXPECT_EQ(relaunched, c.wantRelaunched);
        EXPECT_EQ(messages(), c.wantLines);
        EXPECT_GE(took, std::min<std::chrono::milliseconds>(c.holdFor, installLockPatience));
        EXPECT_FALSE(exists(tmp));
        if (c.wantRelaunched) {
            EXPECT_EQ(testutil::waitForChildReport(report),
                      testutil::expectedChildReport({"a.pdf"}, platform::installedProgramName));
            EXPECT_EQ(readFile(canonical), own);
        } else {
            EXPECT_FALSE(exists(report));
            EXPECT_EQ(readFile(canonical), c.installedBefore);
        }
        if (c.installedBefore == own) {
            // Not copied again: the file the other copy wrote stays as it was.
            EXPECT_EQ(std::filesystem::last_write_time(testutil::fsPath(canonical)), before);
        }
    }
}
