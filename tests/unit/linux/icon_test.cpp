// The tray icon's images on Linux: ICO directory, zlib inflating, PNG rows.
#include "platform/linux/icon.hpp"
#include "shell/tray_icon.hpp"

#include <gtest/gtest.h>

using namespace halvoren;
using namespace std::string_literals;

TEST(Inflate, DecodesEachBlockKindAndRefusesDamage) {
    const struct {
        const char* name;
        std::string in;
        std::string want; // the output, or the error after "error: "
    } cases[] = {
        {"stored block", "\x78\x01\x01\x07\x00\xf8\xff\x61\x62\x63\x64\x65\x66\x67\x0a\xdb\x02\xbd"s, "abcdefg"},
        {"fixed codes with a copy that overlaps itself",
         "\x78\xda\x4b\x4c\x4a\x4e\x84\x21\x85\x8c\xd4\x9c\x9c\x7c\x08\x09\x00\x70\x12\x09\x01"s,
         "abcabcabcabc hello hello"},
        {"cut short", "\x78\xda\x4b\x4c\x4a\x4e\x84\x21"s, "error: inflate: data ends early"},
        {"sum does not match", "\x78\x01\x01\x07\x00\xf8\xff\x61\x62\x63\x64\x65\x66\x67\x0a\xdb\x02\xbe"s,
         "error: inflate: Adler-32 check failed"},
        {"stored length and its complement differ", "\x78\x01\x01\x07\x00\xf8\xfe\x61\x62\x63\x64\x65\x66\x67"s,
         "error: inflate: bad stored block length"},
        {"not deflate", "\x79\x01\x01\x07"s, "error: inflate: bad zlib header"},
        {"preset dictionary", "\x78\xbb\x00\x00\x00\x01"s, "error: inflate: bad zlib header"},
        {"block type 3", "\x78\x01\x07"s, "error: inflate: bad block type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const result<std::string> out = platform::inflateZlib(c.in);
        EXPECT_EQ(out ? *out : "error: " + out.err().message, c.want);
    }
}

TEST(Png, UndoesEveryRowFilter) {
    // 3 x 5 RGBA pixels; row y is stored with filter y (none, sub, up,
    // average, Paeth).
    const std::string png =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x05\x08\x06\x00"
        "\x00\x00\x80\x71\x56\xa2\x00\x00\x00\x4c\x49\x44\x41\x54\x78\xda\x01\x41\x00\xbe\xff\x00\xa5\x4d\xca\x18\x25"
        "\x30\xbb\x1d\x6d\x13\x2c\xde\x01\xd6\x23\x7b\x2e\x03\xfb\xc4\x44\x46\xad\xda\xff\x02\x41\x21\x19\xa8\x70\x1e"
        "\x5e\xea\x15\x95\xa5\xc0\x03\x15\xfc\x1f\x93\xa6\x73\x6b\x3b\x32\x19\xa9\xd0\x04\x5c\x0b\x30\xff\xd5\x45\xa5"
        "\x3d\x8d\xf1\xd5\x8a\x54\x1c\x1b\xc7\xd3\x8b\xaf\x59\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"s;
    const std::string argb =
        "\x18\xa5\x4d\xca\x1d\x25\x30\xbb\xde\x6d\x13\x2c\x2e\xd6\x23\x7b\x72\xd9\x1e\x3f\x71\x1f\xcb\x19\xd6\x17\x44"
        "\x94\x5c\x49\x3c\x9d\x31\x34\x60\xbe\xfe\x20\x1e\x69\xe8\xda\xa0\xee\x5c\xb9\x99\x7f\xfd\x7c\x29\x99\x25\xaf"
        "\xe5\x93\xaf\x3c\xd6\x54"s;
    const result<platform::argbImage> image = platform::decodePng(png);
    ASSERT_TRUE(image) << image.err().message;
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 5);
    EXPECT_EQ(image->pixels, argb);
    EXPECT_FALSE(platform::decodePng(png.substr(0, 60)));
    EXPECT_FALSE(platform::decodePng("GIF89a"));
}

TEST(TrayIcon, EveryImageOfTheIcoDecodes) {
    const std::vector<platform::icoImage> images = platform::icoImages(trayIconBytes());
    std::vector<int> sizes;
    for (const auto& image : images) {
        sizes.push_back(image.size);
        const result<platform::argbImage> decoded = platform::decodePng(image.png);
        ASSERT_TRUE(decoded) << image.size << ": " << decoded.err().message;
        EXPECT_EQ(decoded->width, image.size);
        EXPECT_EQ(decoded->height, image.size);
        EXPECT_EQ(decoded->pixels.size(), std::size_t(image.size) * image.size * 4);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    // An entry that points past the end is skipped, not read.
    std::string damaged(trayIconBytes());
    damaged[6 + 12] = '\xff';
    damaged[6 + 13] = '\xff';
    EXPECT_EQ(platform::icoImages(damaged).size(), 6u);
    EXPECT_TRUE(platform::icoImages("not an icon").empty());
}
