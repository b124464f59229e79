// Lexical path cleaning, joining and base names under both rule sets.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

using namespace halvoren::platform;

TEST(Paths, CleanSlash) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},          {"/", "/"},           {"a//b", "a/b"},        {"/a/./b/", "/a/b"},
        {"/../a", "/a"},    {"a/../..", ".."},    {"../../x/..", "../.."}, {"/a/b/../../..", "/"},
        {"./", "."},        {"a/b/c/../d", "a/b/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanSlashPath(c.in), c.want) << c.in;
}

TEST(Paths, CleanWindows) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"C:\\Docs\\..\\x.pdf", "C:\\x.pdf"},
        {"C:/Users//me/./a", "C:\\Users\\me\\a"},
        {"C:", "C:."},
        {"C:\\", "C:\\"},
        {"c:\\a\\", "c:\\a"},
        {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"..\\a", "..\\a"},
        {"\\..\\a", "\\a"},
        {"", "."},
        // A relative first element with a colon must not turn into a drive.
        {"./z:", ".\\z:"},
        {"a\\..\\c:\\b", ".\\c:\\b"},
        {"x:y", "x:y"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
}

TEST(Paths, BaseNames) {
    EXPECT_EQ(baseNameWindows("C:\\Docs\\Annual Report.PDF"), "Annual Report.PDF");
    EXPECT_EQ(baseNameWindows("C:\\Docs\\dir\\\\"), "dir");
    EXPECT_EQ(baseNameWindows("C:"), "\\");
    EXPECT_EQ(baseNameWindows("a/b.txt"), "b.txt");
    EXPECT_EQ(baseNameWindows(""), ".");
    EXPECT_EQ(baseNameSlash("/tmp/notes.txt"), "notes.txt");
    EXPECT_EQ(baseNameSlash("dir///"), "dir");
    EXPECT_EQ(baseNameSlash("///"), "/");
    EXPECT_EQ(baseNameSlash(""), ".");
}

TEST(Paths, MakeAbsoluteUsesCurrentFolder) {
    const auto here = makeAbsolute("");
    ASSERT_TRUE(here.ok()) << here.err().message;
    const auto file = makeAbsolute("sub/../x.txt");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, joinPath(*here, "x.txt"));
    EXPECT_EQ(baseName(*file), "x.txt");
}
