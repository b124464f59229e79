// Lower-casing of UTF-8 text, script by script.
#include "base/lowercase.hpp"

#include <gtest/gtest.h>

using namespace halvoren;

TEST(LowerCase, LowerCaseText) {
    struct {
        const char* name;
        const char* in;
        const char* want;
    } cases[] = {
        {"ASCII", ".PDF", ".pdf"},
        {"Latin-1", "ÀÉÎÕÜÞ×", "àéîõüþ×"},
        {"Latin Extended-A", "ŁŃŒŸŽ", "łńœÿž"},
        {"Greek", "ΑΒΓΩΆΏ", "αβγωάώ"},
        {"Cyrillic", "ПДФЁЉ", "пдфёљ"},
        {"Kelvin sign", "\u212A", "k"},
        {"fullwidth", "ＰＤＦ", "ｐｄｆ"},
        {"already lower and digits", "mp4.woff2", "mp4.woff2"},
        {"invalid bytes kept", "A\xff\xc3", "a\xff\xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowerCaseText(c.in), c.want) << c.name;
}
