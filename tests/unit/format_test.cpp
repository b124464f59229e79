// Formatting verbs, %q quoting and duration printing.
#include "base/format.hpp"

#include <gtest/gtest.h>

using namespace halvoren;

TEST(Quote, TrickyStrings) {
    struct {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"double quote", "say \"hi\"", R"("say \"hi\"")"},
        {"windows path", "C:\\Docs\\a.pdf", R"("C:\\Docs\\a.pdf")"},
        {"tab and newline", "a\tb\nc\r", R"("a\tb\nc\r")"},
        {"bell and vertical tab", "\a\v\b\f", R"("\a\v\b\f")"},
        {"control bytes", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"invalid utf-8", "a\xff" "b\xc3", R"("a\xffb\xc3")"},
        {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        {"surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"non-ascii kept", "Grüße 日本 😀", "\"Grüße 日本 😀\""},
        {"line separator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
        {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
        {"c1 control", "\xc2\x85", R"("\u0085")"},
        {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
        {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.name;
}

TEST(Format, Verbs) {
    EXPECT_EQ(format("cannot read %q: %w", std::string("C:\\x"), error{"boom"}), R"(cannot read "C:\\x": boom)");
    EXPECT_EQ(format("file[%d] %q (%d bytes)", 3, "a b", std::int64_t{-5}), R"(file[3] "a b" (-5 bytes))");
    EXPECT_EQ(format("100%% %s", "done"), "100% done");
    EXPECT_EQ(format("%v and %s", error{"e1"}), "e1 and %!s(MISSING)");
    EXPECT_EQ(format("trailing %"), "trailing %");
    EXPECT_EQ(errorf("%q is a directory", "/tmp").message, R"("/tmp" is a directory)");
}

// Wrapping names the path once: the inner message's own mention goes.
TEST(Format, WrappingNamesThePathOnce) {
    struct {
        const char* name;
        std::string path;
        std::string inner;
        std::string want;
    } cases[] = {
        {"platform message", "/x/a b", R"(stat "/x/a b": no such file or directory)",
         R"(cannot read "/x/a b": stat: no such file or directory)"},
        {"windows path", "C:\\x", R"(open "C:\\x": Access is denied.)", R"(cannot read "C:\\x": open: Access is denied.)"},
        {"path first", "/tmp", R"("/tmp" is a directory)", R"(cannot read "/tmp": is a directory)"},
        {"twice", "/x", R"(stat "/x": gone "/x")", R"(cannot read "/x": stat: gone)"},
        {"another path stays", "/x", R"(stat "/x/y": gone)", R"(cannot read "/x": stat "/x/y": gone)"},
        {"inside another quoted text", "/x", R"(stat "a\"/x": gone)", R"(cannot read "/x": stat "a\"/x": gone)"},
        {"no mention", "/x", "boom", R"(cannot read "/x": boom)"},
        {"line feed in the path", "/x\ny", R"(stat "/x\ny": gone)", R"(cannot read "/x\ny": stat: gone)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrapf("cannot read %q: %w", c.path, error{c.inner}).message, c.want) << c.name;
}

TEST(Format, Durations) {
    using namespace std::chrono;
    struct {
        nanoseconds in;
        const char* want;
    } cases[] = {
        {minutes(10), "10m0s"},
        {seconds(0), "0s"},
        {seconds(30), "30s"},
        {milliseconds(1500), "1.5s"},
        {milliseconds(250), "250ms"},
        {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
        {nanoseconds(12), "12ns"},
        {microseconds(7), "7\xC2\xB5s"},
        {-seconds(90), "-1m30s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
    EXPECT_EQ(format("idle for %s, shutting down", minutes(10)), "idle for 10m0s, shutting down");
}
