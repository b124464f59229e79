// The system media-type table: the mime.types parser, the charset rule, the
// registry value rule, and the built-in rows behind the system's entries.
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

using namespace halvoren::platform;

TEST(MimeTypes, ParseMimeTypes) {
    const char* fixture =
        "# A comment line\n"
        "application/pdf\t\t\tpdf\n"
        "text/x-halvoren   hv HVX   # trailing comment naming ignored\n"
        "application/no-extensions\n"
        "   \t\n"
        "image/x-first   dup\n"
        "image/x-second  dup\n"
        "text/css\tCSS\r\n"
        "application/last-line-without-break last";
    const contentTypeTable got = parseMimeTypes(fixture);
    struct {
        const char* name;
        const char* extension;
        const char* want; // "" when absent
    } cases[] = {
        {"plain row", ".pdf", "application/pdf"},
        {"text gets a charset", ".hv", "text/x-halvoren; charset=utf-8"},
        {"extensions lower-cased", ".hvx", "text/x-halvoren; charset=utf-8"},
        {"comment ends the row", ".trailing", ""},
        {"comment words ignored", ".ignored", ""},
        {"later row wins", ".dup", "image/x-second"},
        {"carriage return is space", ".css", "text/css; charset=utf-8"},
        {"last line", ".last", "application/last-line-without-break"},
        {"type alone adds nothing", ".no-extensions", ""},
        {"no partial match", ".pd", ""},
        {"no match without the dot", "pdf", ""},
    };
    for (const auto& c : cases) {
        const auto it = got.find(c.extension);
        EXPECT_EQ(it == got.end() ? std::string() : it->second, c.want) << c.name;
        // The look for one extension finds what the whole table holds.
        EXPECT_EQ(mimeTypesEntry(fixture, c.extension), c.want) << c.name;
    }
}

TEST(MimeTypes, WithUtf8Charset) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"text/plain", "text/plain; charset=utf-8"},
        {"text/html; charset=iso-8859-1", "text/html; charset=iso-8859-1"},
        {"text/html;CHARSET=utf-8", "text/html;CHARSET=utf-8"},
        {"text/x-a; format=flowed", "text/x-a; format=flowed; charset=utf-8"},
        {"application/json", "application/json"},
        {"image/svg+xml", "image/svg+xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(withUtf8Charset(c.in), c.want) << c.in;
}

TEST(MimeTypes, RegisteredContentType) {
    struct {
        const char* name;
        const char* extension;
        const char* value;
        const char* want;
    } cases[] = {
        {"plain-text js skipped", ".js", "text/plain", ""},
        {"plain-text js with charset skipped", ".js", "text/plain; charset=utf-8", ""},
        {"proper js kept", ".js", "application/javascript", "application/javascript"},
        {"plain text elsewhere kept", ".txt", "text/plain", "text/plain; charset=utf-8"},
        {"charset kept", ".htm", "text/html; charset=windows-1252", "text/html; charset=windows-1252"},
        {"empty skipped", ".x", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(registeredContentType(c.extension, c.value), c.want) << c.name;
}

TEST(MimeTypes, SystemTableHasTheBuiltinRowsBehindIt) {
    for (const auto& [extension, builtin] : builtinContentTypes()) {
        const std::string system = readSystemContentType(extension);
        // A system entry wins; otherwise the built-in row answers.
        EXPECT_EQ(systemContentType(extension), system.empty() ? builtin : system) << extension;
    }
    EXPECT_EQ(systemContentType(".XML"), systemContentType(".xml"));
    EXPECT_EQ(systemContentType(".halvoren-unknown-ext"), "");
    EXPECT_EQ(builtinContentTypes().at(".mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(builtinContentTypes().at(".avif"), "image/avif");
    EXPECT_EQ(builtinContentTypes().size(), 16u);
}
