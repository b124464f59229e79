// The per-user folder on Linux follows the XDG base-directory rules.
#include "platform/userdir.hpp"
#include "../testutil.hpp"

#include <gtest/gtest.h>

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
