// Query strings: pairs, the first value of a key and the "index" rule.
#include "service/query.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace halvoren;

using pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Query, ParseQuery) {
    struct {
        const char* name;
        const char* query;
        pairs want;
    } cases[] = {
        {"empty", "", {}},
        {"one pair", "index=3", {{"index", "3"}}},
        {"key without value", "index", {{"index", ""}}},
        {"split at the first equals", "a=b=c", {{"a", "b=c"}}},
        {"order and repeats kept", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"empty pairs skipped", "&&a=1&", {{"a", "1"}}},
        {"plus is a space", "path=C%3A%5CMy+Docs%5Ca+b.pdf", {{"path", "C:\\My Docs\\a b.pdf"}}},
        {"encoded plus stays", "q=1%2B1", {{"q", "1+1"}}},
        {"key decoded too", "in%64ex=1", {{"index", "1"}}},
        {"semicolon drops the pair", "a=1;b=2&c=3", {{"c", "3"}}},
        {"bad escape drops the pair", "a=%zz&b=%4&c=%&d=ok", {{"d", "ok"}}},
        {"bad escape in the key", "%g1=x&e=1", {{"e", "1"}}},
        {"UTF-8 escapes", "p=%C3%9C%E6%97%A5", {{"p", "Ü日"}}},
        {"lower-case hex", "p=%c3%bc", {{"p", "ü"}}},
        {"empty key", "=v", {{"", "v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query), c.want) << c.name;
}

TEST(Query, QueryValueTakesTheFirst) {
    EXPECT_EQ(queryValue("path=a&path=b", "path"), "a");
    EXPECT_EQ(queryValue("path=&path=b", "path"), "");
    EXPECT_EQ(queryValue("other=1", "path"), std::nullopt);
    EXPECT_EQ(queryValue("path=%zz&path=b", "path"), "b");
}

TEST(Query, ParseIndex) {
    struct {
        const char* name;
        const char* query;
        std::int64_t max;
        std::int64_t want; // -1: "index out of range"
    } cases[] = {
        {"missing means 0", "", 3, 0},
        {"empty means 0", "index=", 3, 0},
        {"first value counts", "index=2&index=x", 3, 2},
        {"empty first value means 0", "index=&index=2", 3, 0},
        {"leading zeros", "index=007", 8, 7},
        {"plus sign", "index=%2B1", 3, 1},
        {"plus read as space", "index=+1", 3, -1},
        {"minus zero", "index=-0", 1, 0},
        {"negative", "index=-1", 3, -1},
        {"decimal point", "index=1.0", 3, -1},
        {"spaces", "index=%201", 3, -1},
        {"trailing letters", "index=1a", 3, -1},
        {"hex", "index=0x1", 3, -1},
        {"sign only", "index=-", 3, -1},
        {"equal to max", "index=3", 3, -1},
        {"no files at all", "", 0, -1},
        {"64-bit maximum", "index=9223372036854775807", std::numeric_limits<std::int64_t>::max(), -1},
        {"just below the maximum", "index=9223372036854775806", std::numeric_limits<std::int64_t>::max(),
         9223372036854775806},
        {"overflow", "index=9223372036854775808", std::numeric_limits<std::int64_t>::max(), -1},
        {"far overflow", "index=99999999999999999999999", std::numeric_limits<std::int64_t>::max(), -1},
        {"lowest value", "index=-9223372036854775808", 3, -1},
        {"dropped pair means 0", "index=1;x", 3, 0},
        {"bad escape means 0", "index=%g&x=1", 3, 0},
    };
    for (const auto& c : cases) {
        const auto got = parseIndex(c.query, c.max);
        if (c.want < 0) {
            ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
            EXPECT_EQ(got.err().message, "index out of range") << c.name;
        } else {
            ASSERT_TRUE(got.ok()) << c.name;
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}
