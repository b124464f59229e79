// The byte-level text helpers: ASCII case, trimming, hex, percent coding,
// decimal numbers, and the UTF-16 conversion.
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace halvoren;

TEST(Text, AsciiCase) {
    EXPECT_EQ(asciiLower("MiXeD 09 ÄÖ .PDF"), "mixed 09 ÄÖ .pdf") << "non-ASCII bytes are left alone";
    EXPECT_EQ(asciiLower('@'), '@');
    EXPECT_EQ(asciiLower('['), '[');
    EXPECT_EQ(asciiUpper('`'), '`');
    EXPECT_EQ(asciiUpper('{'), '{');
    EXPECT_EQ(asciiUpper('q'), 'Q');
    EXPECT_FALSE(isAsciiLetter('\xC3'));
    EXPECT_FALSE(isAsciiLetter('@'));
    struct {
        const char* a;
        const char* b;
        bool want;
    } cases[] = {
        {"LocalHost:47821", "localhost:47821", true},
        {"", "", true},
        {"unc", "UNC", true},
        {"abc", "abcd", false},
        {"ä", "Ä", false},
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Text, Trim) {
    struct {
        const char* name;
        const char* in;
        const char* chars;
        const char* want;
    } cases[] = {
        {"spaces and tabs", " \t a b \t ", " \t", "a b"},
        {"nothing to trim", "ab", " \t", "ab"},
        {"all trimmed", " \t\t ", " \t", ""},
        {"empty", "", " \t", ""},
        {"line ends only where asked", "\r\n x\r\n", " \t", "\r\n x\r\n"},
        {"line ends", "\r\n x\r\n", " \t\r\n", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.chars), c.want) << c.name;
    EXPECT_EQ(trim(" a "), "a");
    EXPECT_EQ(trimEnd(" a \r\n", " \r\n"), " a");
}

TEST(Text, Hex) {
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(hexDigitValue(lowerHexDigits[v]), v);
        EXPECT_EQ(hexDigitValue(upperHexDigits[v]), v);
    }
    for (const char c : std::string_view("gG/:@`- \xff")) EXPECT_EQ(hexDigitValue(c), -1) << c;
    std::string out;
    appendHex(out, 0x1F600, 8);
    appendHex(out, 0xAB, 2);
    appendHex(out, 0x1234, 2);
    EXPECT_EQ(out, "0001f600ab34");
}

TEST(Text, PercentDecode) {
    EXPECT_EQ(percentDecode("a+b%20c", true), "a b c");
    EXPECT_EQ(percentDecode("a+b%20c", false), "a+b c");
    EXPECT_EQ(percentDecode("%00", false), std::string(1, '\0'));
    EXPECT_EQ(percentDecode("%c3%BC", false), "ü");
    EXPECT_EQ(percentDecode("%4", false), std::nullopt);
    EXPECT_EQ(percentDecode("x%", false), std::nullopt);
    EXPECT_EQ(percentDecode("%-1", false), std::nullopt);
    EXPECT_EQ(percentDecode("%+1", true), std::nullopt);
}

TEST(Text, PercentDecodeLoosely) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"/home/ann/a%20b.pdf", "/home/ann/a b.pdf"},
        {"/x/%C3%9Cbersicht", "/x/Übersicht"},
        {"/100%", "/100%"},
        {"/100%2", "/100%2"},
        {"/%zz%41", "/%zzA"},
        {"/a+b", "/a+b"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecodeLoosely(c.in), c.want) << c.in;
}

TEST(Text, PercentEncode) {
    struct {
        const char* name;
        std::string in;
        const char* query;
        const char* path;
    } cases[] = {
        {"unreserved kept", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
        {"space", "a b", "a+b", "a%20b"},
        {"Windows path", "C:\\Docs\\R&D.pdf", "C%3A%5CDocs%5CR%26D.pdf", "C:%5CDocs%5CR&D.pdf"},
        {"reserved", "/?#=+%", "%2F%3F%23%3D%2B%25", "/%3F%23=+%25"},
        {"path delimiters", "$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40", "$&+,/:;=@"},
        {"UTF-8 upper-case hex", "ü", "%C3%BC", "%C3%BC"},
        {"NUL and controls", std::string("\0\x1f\x7f", 3), "%00%1F%7F", "%00%1F%7F"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryEscape(c.in), c.query) << c.name;
        EXPECT_EQ(pathEscape(c.in), c.path) << c.name;
        EXPECT_EQ(percentDecode(queryEscape(c.in), true), c.in) << c.name;
        EXPECT_EQ(percentDecode(pathEscape(c.in), false), c.in) << c.name;
    }
}

TEST(Text, DecimalNumbers) {
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    struct {
        const char* in;
        std::optional<std::uint64_t> digits;
        std::optional<std::int64_t> int64;
    } cases[] = {
        {"0", 0, 0},
        {"007", 7, 7},
        {"+7", std::nullopt, 7},
        {"-7", std::nullopt, -7},
        {"-0", std::nullopt, 0},
        {"9223372036854775807", 9223372036854775807u, highest},
        {"9223372036854775808", 9223372036854775808u, std::nullopt},
        {"-9223372036854775808", std::nullopt, lowest},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"0x1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"١", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDigits(c.in), c.digits) << '"' << c.in << '"';
        EXPECT_EQ(parseInt64(c.in), c.int64) << '"' << c.in << '"';
    }
}

TEST(Text, Utf16) {
    struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        std::string back; // the UTF-8 that the UTF-16 form gives back
    } cases[] = {
        {"ASCII", "a.pdf", u"a.pdf", "a.pdf"},
        {"two and three bytes", "Ü日", u"Ü日", "Ü日"},
        {"outside the basic plane", "😀", u"\xD83D\xDE00", "😀"},
        {"invalid byte", "a\xFF" "b", u"a\xFFFD" "b", "a\xEF\xBF\xBD" "b"},
        {"cut-off sequence", "\xE6\x97", u"\xFFFD\xFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(fromUtf16(c.utf16), c.back) << c.name;
    }
    EXPECT_EQ(fromUtf16(u"a\xD800" "b"), "a\xEF\xBF\xBD" "b") << "an unpaired surrogate";
    EXPECT_EQ(fromUtf16(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "a pair in the wrong order";
}
