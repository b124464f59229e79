// The tray shell's texts and the tray icon's ICO bytes.
#include "platform/text.hpp"
#include "service/files.hpp"
#include "shell/register.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace halvoren;

TEST(TrayTexts, StatusLineCountsFiles) {
    struct {
        const char* name;
        std::int64_t n;
        const char* want;
    } cases[] = {
        {"none", 0, "Not serving any files yet"},
        {"one", 1, "Serving 1 file"},
        {"two", 2, "Serving 2 files"},
        {"many", 1234567, "Serving 1234567 files"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusText(c.n), c.want) << c.name;
}

TEST(TrayTexts, TooltipFitsTheNotificationArea) {
    EXPECT_EQ(trayTooltip("halvoren.example"),
              "Halvoren companion - serves local files to halvoren.example only, and only while this is running");
    // The words around the domain take 80 units, so the longest domain the
    // build accepts (47 characters) fills the 127 units exactly.
    const std::string longest(47, 'd');
    EXPECT_EQ(platform::toUtf16(trayTooltip(longest)).size(), 127u);
    EXPECT_EQ(platform::toUtf16(trayTooltip("")).size(), 80u);
}

TEST(TrayTexts, PickerFilterHasOneEntryInTheWindowsForm) {
    using namespace std::string_literals;
    EXPECT_EQ(pickerFilter({".pdf", ".txt", ".woff2"}), "Files NORV can open\0*.pdf;*.txt;*.woff2\0\0"s);
    EXPECT_EQ(pickerFilter({".pdf"}), "Files NORV can open\0*.pdf\0\0"s);
    // The program's filter: every served extension, in display order, and
    // no entry for all files.
    EXPECT_EQ(pickerFilter(knownExtensionOrder),
              "Files NORV can open\0*.pdf;*.txt;*.log;*.md;*.json;*.csv;*.png;*.jpg;*.jpeg;*.gif;*.webp;*.svg;"
              "*.mp4;*.webm;*.mp3;*.wav;*.ogg;*.ttf;*.otf;*.woff;*.woff2\0\0"s);
}

TEST(TrayTexts, WelcomeBoxHasTwoParagraphs) {
    EXPECT_EQ(std::string(welcomeText),
              "Halvoren Companion is set up - look for its icon in your system tray.\n\n"
              "Right-click any PDF and choose \"Open with\" > \"Halvoren Companion\" to open it here from now on.");
}

TEST(Registration, CommandKeepsPathAndArgumentWholeInQuotes) {
    EXPECT_EQ(openCommandFor("C:\\Users\\Ann Lee\\AppData\\Roaming\\Halvoren\\Halvoren-Companion.exe"),
              "\"C:\\Users\\Ann Lee\\AppData\\Roaming\\Halvoren\\Halvoren-Companion.exe\" \"%1\"");
    EXPECT_EQ(openCommandFor("C:\\100%\\h.exe"), "\"C:\\100%\\h.exe\" \"%1\"");
}

namespace {

std::uint32_t little(std::string_view b, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

std::uint32_t big32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Walks the chunks of a PNG and checks each one's CRC; returns what failed,
// or "" for a well-formed image of `size` pixels in 8-bit RGBA, not interlaced.
std::string pngProblem(std::string_view png, std::uint32_t size) {
    if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return "no PNG signature";
    std::size_t at = 8;
    bool sawData = false;
    for (int chunk = 0;; ++chunk) {
        if (at + 12 > png.size()) return "cut off before IEND";
        const std::uint32_t length = big32(png, at);
        if (at + 12 + length > png.size()) return "a chunk runs past the end";
        const std::string_view kind = png.substr(at + 4, 4);
        if (crc32(png.substr(at + 4, 4 + length)) != big32(png, at + 8 + length)) {
            return "bad CRC in " + std::string(kind);
        }
        if (chunk == 0) {
            if (kind != "IHDR" || length != 13) return "IHDR is not first";
            const std::string_view h = png.substr(at + 8, 13);
            if (big32(h, 0) != size || big32(h, 4) != size) return "wrong dimensions";
            if (h[8] != 8 || h[9] != 6) return "not 8-bit RGBA";
            if (h[12] != 0) return "interlaced";
        }
        if (kind == "IDAT") sawData = true;
        at += 12 + length;
        if (kind == "IEND") break;
    }
    if (!sawData) return "no image data";
    if (at != png.size()) return "bytes after IEND";
    return "";
}

} // namespace

TEST(TrayIcon, IcoBytesHoldSevenPngImagesSmallestFirst) {
    const std::string_view ico = trayIconBytes();
    ASSERT_GE(ico.size(), 118u);
    EXPECT_EQ(little(ico, 0, 2), 0u) << "reserved";
    EXPECT_EQ(little(ico, 2, 2), 1u) << "type icon";
    ASSERT_EQ(little(ico, 4, 2), 7u) << "image count";

    const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
    std::uint32_t expectedOffset = 118;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        const std::size_t e = 6 + 16 * i;
        const std::uint32_t dimension = sizes[i] == 256 ? 0 : sizes[i];
        EXPECT_EQ(little(ico, e, 1), dimension) << "width";
        EXPECT_EQ(little(ico, e + 1, 1), dimension) << "height";
        EXPECT_EQ(little(ico, e + 2, 1), 0u) << "colour count";
        EXPECT_EQ(little(ico, e + 3, 1), 0u) << "reserved";
        EXPECT_EQ(little(ico, e + 4, 2), 0u) << "colour planes";
        EXPECT_EQ(little(ico, e + 6, 2), 32u) << "bits per pixel";
        const std::uint32_t size = little(ico, e + 8, 4);
        const std::uint32_t offset = little(ico, e + 12, 4);
        EXPECT_EQ(offset, expectedOffset) << "images are back to back in directory order";
        ASSERT_LE(std::size_t(offset) + size, ico.size());
        EXPECT_EQ(pngProblem(ico.substr(offset, size), sizes[i]), "");
        expectedOffset = offset + size;
    }
    EXPECT_EQ(expectedOffset, ico.size()) << "nothing after the last image";
}
