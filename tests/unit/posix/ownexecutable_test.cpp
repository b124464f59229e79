// The program's own file is the file the process runs: a file put at its
// start path after it started is not what the install copies.
#include "platform/filecopy.hpp"

#include "../testutil.hpp"

#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

using namespace halvoren;

namespace {

constexpr const char* folderVariable = "HALVOREN_OWN_EXE_FOLDER";

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (!testutil::readFile(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Run by the test below in a copy of this program: says it runs, waits until
// its start path names another file, then opens its own file and copies it.
// Opened even later than the program does it (first thing in main), the file
// is still the one that runs.
TEST(OwnExecutable, DISABLED_CopiesAfterTheSwap) {
    const char* folder = std::getenv(folderVariable);
    ASSERT_NE(folder, nullptr);
    const std::string root = folder;
    testutil::writeFile(root + "/started", "yes");
    ASSERT_TRUE(waitForFile(root + "/swapped"));
    auto own = platform::openOwnExecutable();
    ASSERT_TRUE(own.ok());
    auto out = platform::openCopyTarget(root + "/copied");
    ASSERT_TRUE(out.ok());
    // Twice: the kept file is read from its start each time.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(platform::copyStream(*own, "own", *out, "copied").has_value());
    ASSERT_FALSE(platform::closeFile(*out, "copied").has_value());
}

TEST(OwnExecutable, IsTheFileThatRunsNotWhatItsPathNamesLater) {
    const testutil::tempFolder tmp;
    const std::string program = tmp.path("halvoren-companion");
    const std::string original = testutil::readFile("/proc/self/exe");
    ASSERT_FALSE(original.empty());
    testutil::writeFile(program, original);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

    const std::string variable = std::string(folderVariable) + "=" + tmp.root();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {program.c_str(), "--gtest_filter=OwnExecutable.DISABLED_CopiesAfterTheSwap",
                          "--gtest_also_run_disabled_tests", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), env.data()), 0);

    ASSERT_TRUE(waitForFile(tmp.path("started")));
    // Another program now stands at the path the copy was started from.
    testutil::writeFile(tmp.path("other"), "#!/bin/sh\necho not the companion\n");
    ASSERT_EQ(::rename(tmp.path("other").c_str(), program.c_str()), 0);
    testutil::writeFile(tmp.path("swapped"), "yes");

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(testutil::readFile(tmp.path("copied")) == original + original);
}
