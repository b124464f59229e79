// The tray shell's texts and the tray icon's ICO bytes.
#include "base/utf8.hpp"
#include "service/mediatypes.hpp"
#include "shell/register.hpp"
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
    EXPECT_EQ(toUtf16(trayTooltip(longest)).size(), 127u);
    EXPECT_EQ(toUtf16(trayTooltip("")).size(), 80u);
}

TEST(TrayTexts, PickerFilterHasOneEntryInTheWindowsForm) {
    using namespace std::string_literals;
    const mediaTypeRow rows[] = {
        {".pdf", "application/pdf", true},
        {".css", "text/css; charset=utf-8", false},
        {".txt", "text/plain", true},
        {".woff2", "font/woff2", true},
    };
    EXPECT_EQ(pickerFilter(rows), "Files NORV can open\0*.pdf;*.txt;*.woff2\0\0"s) << "known rows only";
    EXPECT_EQ(pickerFilter(std::span(rows, 1)), "Files NORV can open\0*.pdf\0\0"s);
    // The program's filter: every known extension, in display order, and
    // no entry for all files.
    EXPECT_EQ(pickerFilter(mediaTypes),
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


