// The system's media types on Linux: every entry of /etc/mime.types is found
// by the look for its one extension.
#include "base/text.hpp"
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace halvoren;
using namespace halvoren::platform;

TEST(SystemMimeTypes, EveryEntryOfTheFileIsFound) {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    ASSERT_TRUE(in) << "/etc/mime.types comes with the media-types package";
    // The file read here line by line, word by word, as mime.types(5) says:
    // the last line that names an extension gives its type.
    std::map<std::string, std::string> expected;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string type;
        if (!(words >> type) || type[0] == '#') continue;
        for (std::string field; words >> field && field[0] != '#';) {
            std::string extension(1, '.');
            extension += asciiLower(field);
            expected[extension] = withUtf8Charset(type);
        }
    }
    ASSERT_GT(expected.size(), 100u);
    for (const auto& [extension, type] : expected) EXPECT_EQ(systemContentType(extension), type) << extension;
    EXPECT_EQ(systemContentType(".halvoren-unknown-ext"), "");
}
