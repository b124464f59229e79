// Link resolving on Windows: stored letter case, upper-case drive, no \\?\.
#include "base/text.hpp"
#include "platform/process.hpp"

#include "../testutil.hpp"

#include <gtest/gtest.h>

using namespace halvoren::platform;

TEST(ResolveLinksWindows, GivesTheStoredFormOfAnyCase) {
    testutil::tempFolder tmp;
    const std::string file = tmp.path("MixedCase.Txt");
    testutil::writeFile(file, "x");
    const std::string lower = halvoren::asciiLower(file);
    ASSERT_NE(lower, file);

    const auto fromStored = resolveLinks(file);
    const auto fromLower = resolveLinks(lower);
    ASSERT_TRUE(fromStored.ok()) << fromStored.err().message;
    ASSERT_TRUE(fromLower.ok()) << fromLower.err().message;
    EXPECT_EQ(*fromLower, *fromStored);
    EXPECT_EQ(baseName(*fromLower), "MixedCase.Txt");
    ASSERT_GE(fromLower->size(), 3u);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>((*fromLower)[0]))) << *fromLower;
    EXPECT_EQ(fromLower->substr(1, 2), ":\\") << *fromLower;

    // Folders resolve too, and the file's folder is the resolved folder.
    const auto folder = resolveLinks(tmp.root());
    ASSERT_TRUE(folder.ok()) << folder.err().message;
    EXPECT_EQ(joinPath(*folder, "MixedCase.Txt"), *fromLower);
}
