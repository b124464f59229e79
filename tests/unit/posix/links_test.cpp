// Symbolic links: metadata follows them, the served path keeps the link's name.
#include "base/format.hpp"
#include "platform/fileinfo.hpp"
#include "service/files.hpp"
#include "../testutil.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace halvoren;

TEST(Links, MetadataFollowsLinksAndEntriesKeepThem) {
    testutil::tempFolder dir;
    const std::string target = dir.path("target.bin");
    testutil::writeFile(target, "abcdefg");
    const std::string link = dir.path("shown.pdf");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folderLink = dir.path("folder-link");
    ASSERT_EQ(::symlink(dir.root().c_str(), folderLink.c_str()), 0);
    const std::string dangling = dir.path("dangling.txt");
    ASSERT_EQ(::symlink(dir.path("nowhere").c_str(), dangling.c_str()), 0);

    const auto info = platform::statFile(link);
    ASSERT_TRUE(info.ok()) << info.err().message;
    EXPECT_EQ(info->size, 7);
    EXPECT_FALSE(info->isFolder);

    const auto entry = loadFileEntry(link);
    ASSERT_TRUE(entry.ok()) << entry.err().message;
    EXPECT_EQ(entry->path, link);
    EXPECT_EQ(entry->name, "shown.pdf");
    EXPECT_EQ(entry->size, 7);
    EXPECT_EQ(entry->contentType, "application/pdf");

    const auto folder = loadFileEntry(folderLink);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.err().message, format("%q is a directory, NORV only serves individual files", folderLink));

    const auto gone = loadFileEntry(dangling);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.err().message, format("cannot read %q: stat: no such file or directory", dangling));
}
