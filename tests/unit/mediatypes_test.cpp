// The media-type table, file extensions, and the type a file's name gives it.
#include "service/mediatypes.hpp"

#include "base/lowercase.hpp"
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace halvoren;

TEST(MediaTypes, TableHasTheKnownRowsFirst) {
    std::size_t known = 0;
    std::set<std::string_view> seen;
    for (const mediaTypeRow& row : mediaTypes) {
        EXPECT_TRUE(seen.insert(row.extension).second) << "listed twice: " << row.extension;
        EXPECT_EQ(row.extension, lowerCaseText(row.extension));
        EXPECT_EQ(row.extension.substr(0, 1), ".") << row.extension;
        EXPECT_EQ(findMediaType(row.extension), &row) << row.extension;
        if (row.known) {
            EXPECT_EQ(known++, static_cast<std::size_t>(&row - mediaTypes.data())) << "after an unknown row";
        }
    }
    EXPECT_EQ(known, 21u);
    EXPECT_EQ(mediaTypes.front().extension, ".pdf");
    EXPECT_EQ(mediaTypes[known - 1].extension, ".woff2");
    EXPECT_EQ(findMediaType(".mjs")->type, "text/javascript; charset=utf-8");
    EXPECT_EQ(findMediaType(".PDF"), nullptr) << "extensions are looked up lower-cased";
    EXPECT_EQ(findMediaType("pdf"), nullptr);
}

TEST(MediaTypes, FileExtension) {
    struct {
        const char* name;
        const char* path;
        const char* want;
    } cases[] = {
        {"upper case kept", "C:\\Docs\\Report.PDF", ".PDF"},
        {"last dot", "archive.tar.gz", ".gz"},
        {"trailing dot", "name.", "."},
        {"dot file", ".pdf", ".pdf"},
        {"dot in folder only", "C:\\my.folder\\README", ""},
        {"dot in slash folder only", "/srv/my.folder/README", ""},
        {"no dot", "README", ""},
        {"empty", "", ""},
        {"ends in separator", "a.b/", ""},
        {"non-ASCII", "/x/Übersicht.ПДФ", ".ПДФ"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileExtension(c.path), c.want) << c.name;
}

namespace {

// The system's entry for `extension`, or `builtin` when it has none.
std::string systemOr(std::string_view extension, std::string_view builtin) {
    const std::string system = platform::systemContentType(extension);
    return system.empty() ? std::string(builtin) : system;
}

} // namespace

TEST(MediaTypes, DetectContentType) {
    struct {
        const char* name;
        const char* path;
        std::string want;
    } cases[] = {
        {"upper-case PDF", "C:\\Docs\\Report.PDF", "application/pdf"},
        {"upper-case JPEG", "/photos/photo.JPEG", "image/jpeg"},
        {"text has no charset", "notes.txt", "text/plain"},
        {"log", "server.LOG", "text/plain"},
        {"markdown", "README.md", "text/markdown"},
        {"woff2", "font.woff2", "font/woff2"},
        {"no extension", "C:\\Docs\\README", "application/octet-stream"},
        {"dot only in folder", "C:\\my.folder\\README", "application/octet-stream"},
        {"trailing dot", "file.", "application/octet-stream"},
        {"unknown everywhere", "x.halvoren-unknown-ext", "application/octet-stream"},
        {"wasm upper case", "mod.WASM", systemOr(".wasm", "application/wasm")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.want.empty()) << c.name;
        EXPECT_EQ(detectContentType(c.path), c.want) << c.name;
    }
    EXPECT_NE(detectContentType("data.xml").find("xml"), std::string::npos);
    // A known row wins over the system's entry; the other rows stand behind it.
    for (const mediaTypeRow& row : mediaTypes) {
        const std::string want = row.known ? std::string(row.type) : systemOr(row.extension, row.type);
        EXPECT_EQ(detectContentType("/x/name" + std::string(row.extension)), want) << row.extension;
    }
}
