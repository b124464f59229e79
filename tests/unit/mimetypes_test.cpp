// The rules the system's media types are read by: the mime.types format, the
// charset rule and the registry value rule.
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

using namespace halvoren::platform;

TEST(MimeTypes, MimeTypesEntry) {
    const char* fixture =
        "# A comment line\n"
        "application/pdf\t\t\tpdf\n"
        "text/x-halvoren   hv HVX   # trailing comment naming ignored\n"
        "application/no-extensions\n"
        "   \t\n"
        "image/x-first   dup\n"
        "image/x-second  dup\n"
        "text/css\tCSS\r\n"
        "application/last-line-without-break last\n"
        "text/x-hash\tcode#1 #comment";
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
        {"a dot alone", ".", ""},
        {"'#' inside a field is no comment", ".code#1", "text/x-hash; charset=utf-8"},
        {"'#' starting a field is", ".comment", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeTypesEntry(fixture, c.extension), c.want) << c.name;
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
