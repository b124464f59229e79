// The system's media types on Linux: all of /etc/mime.types, read in pieces.
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace halvoren::platform;

TEST(SystemMimeTypes, TheWholeFileIsRead) {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    ASSERT_TRUE(in) << "/etc/mime.types comes with the media-types package";
    std::ostringstream text;
    text << in.rdbuf();
    const contentTypeTable expected = parseMimeTypes(text.str());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(readSystemContentTypes(), expected);
}
