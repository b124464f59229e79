// The "Open with" desktop entry: its text, the Exec quoting, and where the
// entry and the icons land.
#include "platform/linux/desktopentry.hpp"

#include "base/format.hpp"
#include "../testutil.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace halvoren;

TEST(DesktopEntry, ExecQuotesThePathForOneFile) {
    const struct {
        const char* name;
        std::string path, want;
    } cases[] = {
        {"plain", "/home/ann/.local/share/Halvoren/halvoren-companion",
         "\"/home/ann/.local/share/Halvoren/halvoren-companion\" %f"},
        {"space", "/home/Ann Lee/c", "\"/home/Ann Lee/c\" %f"},
        {"shell characters", "/x/a\"b`c$d\\e", "\"/x/a\\\"b\\`c\\$d\\\\e\" %f"},
        // A field code is expanded anywhere, so a literal percent is doubled.
        {"percent", "/x/100%f", "\"/x/100%%f\" %f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::execValue(c.path), c.want);
    }
}

TEST(DesktopEntry, TextOffersTheProgramForTheTypeOnly) {
    const platform::openWithEntry entry{"Halvoren Companion", "/d/Hal voren/a\\b", "application/pdf", ".pdf"};
    // The backslash is escaped once for the quoted argument, and once more
    // for the string value that holds Exec.
    EXPECT_EQ(platform::desktopEntryText(entry), "[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Version=1.5\n"
                                                 "Name=Halvoren Companion\n"
                                                 "Exec=\"/d/Hal voren/a\\\\\\\\b\" %f\n"
                                                 "Icon=halvoren-companion\n"
                                                 "Terminal=false\n"
                                                 "NoDisplay=true\n"
                                                 "MimeType=application/pdf;\n");
}

TEST(DesktopEntry, MimeCacheListsTheEntryOnce) {
    const struct {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"no cache yet", "", "[MIME Cache]\napplication/pdf=c.desktop;\n"},
        {"other types only", "[MIME Cache]\ntext/plain=ed.desktop;\n",
         "[MIME Cache]\ntext/plain=ed.desktop;\napplication/pdf=c.desktop;\n"},
        {"other programs for the type", "[MIME Cache]\napplication/pdf=a.desktop;b.desktop;\ntext/plain=ed.desktop;\n",
         "[MIME Cache]\napplication/pdf=a.desktop;b.desktop;c.desktop;\ntext/plain=ed.desktop;\n"},
        {"listed already", "[MIME Cache]\napplication/pdf=c.desktop;a.desktop;\n",
         "[MIME Cache]\napplication/pdf=c.desktop;a.desktop;\n"},
        {"a longer name that ends the same", "[MIME Cache]\napplication/pdf=xc.desktop\n",
         "[MIME Cache]\napplication/pdf=xc.desktop;c.desktop;\n"},
        {"a later group", "[MIME Cache]\ntext/plain=ed.desktop;\n[Other]\napplication/pdf=z\n",
         "[MIME Cache]\ntext/plain=ed.desktop;\napplication/pdf=c.desktop;\n[Other]\napplication/pdf=z\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::mimeCacheWith(c.before, "application/pdf", "c.desktop"), c.after);
    }
}

TEST(DesktopEntry, WritesTheEntryAndEveryIconSize) {
    testutil::tempFolder dir;
    testutil::envGuard env;
    env.set("XDG_DATA_HOME", dir.root());
    const platform::openWithEntry entry{"Halvoren Companion", "/opt/c", "application/pdf", ".pdf"};
    // Twice: the second run replaces what the first wrote.
    for (int run = 0; run < 2; ++run) ASSERT_FALSE(platform::registerOpenWith(entry));
    EXPECT_EQ(testutil::readFile(dir.path("applications/halvoren-companion.desktop")),
              platform::desktopEntryText(entry));
    // The images of the repository, byte for byte.
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const std::string want =
            testutil::readFile(HALVOREN_SOURCE_DIR "/resources/icons/icon-" + std::to_string(size) + ".png");
        ASSERT_FALSE(want.empty()) << size;
        EXPECT_EQ(testutil::readFile(dir.path("icons/hicolor/" + folder + "/apps/halvoren-companion.png")), want)
            << size;
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.root()))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 9u) << "only the entry, the folder's index and the seven icons, no .new file left";
    EXPECT_EQ(testutil::readFile(dir.path("applications/mimeinfo.cache")),
              "[MIME Cache]\napplication/pdf=halvoren-companion.desktop;\n");

    // A file where the applications folder belongs: the failure names it.
    testutil::tempFolder other;
    env.set("XDG_DATA_HOME", other.root());
    testutil::writeFile(other.path("applications"), "not a folder");
    const fault f = platform::registerOpenWith(entry);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "mkdir " + quote(other.path("applications")) + ": not a directory");
}
