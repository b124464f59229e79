// The per-user folder on Linux follows the XDG base-directory rules, and
// whoever makes it makes it for its owner alone.
#include "platform/userdir.hpp"
#include "app/install.hpp"
#include "app/logging.hpp"
#include "platform/files.hpp"
#include "../testutil.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

using namespace halvoren;

TEST(PerUserFolder, FollowsTheXdgDataFolder) {
    const struct {
        const char* name;
        std::optional<std::string> xdgDataHome, home;
        std::string want; // the folder, or the error's message after "error: "
    } cases[] = {
        {"absolute XDG_DATA_HOME", "/data/ann", "/home/ann", "/data/ann/Halvoren"},
        {"XDG_DATA_HOME in unclean form", "/data//ann/./x/../", "/home/ann", "/data/ann/Halvoren"},
        {"unset XDG_DATA_HOME", std::nullopt, "/home/ann", "/home/ann/.local/share/Halvoren"},
        {"empty XDG_DATA_HOME", "", "/home/ann", "/home/ann/.local/share/Halvoren"},
        // A relative value is invalid and ignored, not resolved against the
        // working folder.
        {"relative XDG_DATA_HOME", "data", "/home/ann", "/home/ann/.local/share/Halvoren"},
        {"relative XDG_DATA_HOME, no HOME", "./data", std::nullopt,
         "error: neither $XDG_DATA_HOME nor $HOME are defined"},
        {"nothing set", std::nullopt, std::nullopt, "error: neither $XDG_DATA_HOME nor $HOME are defined"},
        {"empty HOME", std::nullopt, "", "error: neither $XDG_DATA_HOME nor $HOME are defined"},
        {"relative HOME", std::nullopt, "home/ann", "error: $HOME is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::envGuard env;
        if (c.xdgDataHome) env.set("XDG_DATA_HOME", *c.xdgDataHome);
        else env.unset("XDG_DATA_HOME");
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        const result<std::string> folder = platform::perUserFolder();
        EXPECT_EQ(folder ? *folder : "error: " + folder.err().message, c.want);
    }
    EXPECT_STREQ(platform::installedProgramName, "halvoren-companion");
}

TEST(PerUserFolder, MadeForItsOwnerOnlyByEveryone) {
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"the self-install", [] { ASSERT_TRUE(canonicalInstallPath().ok()); }},
        {"the log", [] {
             const std::string path = setupLogging();
             setLogSinks({platform::standardError()});
             ASSERT_FALSE(path.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::tempFolder dir;
        testutil::envGuard env;
        // The base is missing too, and made with the same bits.
        env.set("XDG_DATA_HOME", dir.path("data"));
        // A mask that lets more bits through than the folder's, so that
        // what the folder gets is what it was made with.
        const mode_t mask = ::umask(022);
        c.make();
        ::umask(mask);
        for (const char* folder : {"data", "data/Halvoren"}) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.path(folder).c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, platform::perUserFolderMode) << folder;
        }
    }
    EXPECT_EQ(platform::perUserFolderMode, 0700u);
}
