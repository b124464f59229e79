// The system's media types on Linux: every entry of /etc/mime.types is found
// by the look for its one extension.
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace halvoren::platform;

TEST(SystemMimeTypes, EveryEntryOfTheFileIsFound) {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    ASSERT_TRUE(in) << "/etc/mime.types comes with the media-types package";
    std::ostringstream text;
    text << in.rdbuf();
    const contentTypeTable expected = parseMimeTypes(text.str());
    ASSERT_FALSE(expected.empty());
    for (const auto& [extension, type] : expected) EXPECT_EQ(readSystemContentType(extension), type) << extension;
    EXPECT_EQ(readSystemContentType(".halvoren-unknown-ext"), "");
}
