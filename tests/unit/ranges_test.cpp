// Range headers against a file size, and HTTP dates both ways.
#include "service/ranges.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace halvoren;

namespace {

const char* outcomeName(rangeOutcome o) {
    switch (o) {
    case rangeOutcome::whole: return "whole";
    case rangeOutcome::partial: return "partial";
    case rangeOutcome::invalid: return "invalid";
    case rangeOutcome::noOverlap: return "noOverlap";
    }
    return "?";
}

} // namespace

TEST(Ranges, ParseRange) {
    using R = std::vector<byteRange>;
    struct {
        const char* name;
        const char* header;
        std::int64_t size;
        rangeOutcome want;
        R ranges;
    } cases[] = {
        {"no header", "", 10, rangeOutcome::whole, {}},
        {"first-last", "bytes=0-4", 10, rangeOutcome::partial, {{0, 5}}},
        {"first-", "bytes=3-", 10, rangeOutcome::partial, {{3, 7}}},
        {"suffix", "bytes=-3", 10, rangeOutcome::partial, {{7, 3}}},
        {"suffix longer than the file", "bytes=-20", 10, rangeOutcome::partial, {{0, 10}}},
        // A suffix of no bytes selects nothing (RFC 9110 section 14.1.1):
        // it must never become a range of length 0, whose Content-Range
        // ("bytes 10-9/10") would name no byte at all.
        {"suffix of zero", "bytes=-0", 10, rangeOutcome::noOverlap, {}},
        {"suffix of zero beside a range", "bytes=-0,2-3", 10, rangeOutcome::partial, {{2, 2}}},
        {"last clipped to the end", "bytes=5-100", 10, rangeOutcome::partial, {{5, 5}}},
        {"single byte", "bytes=9-9", 10, rangeOutcome::partial, {{9, 1}}},
        {"several in request order", "bytes=6-7, 0-1", 10, rangeOutcome::partial, {{6, 2}, {0, 2}}},
        {"spaces and empty parts", "bytes= 1 - 2 ,, ,\t4-5", 10, rangeOutcome::partial, {{1, 2}, {4, 2}}},
        {"plus signs", "bytes=+1-+2", 10, rangeOutcome::partial, {{1, 2}}},
        {"leading zeros", "bytes=0001-0002", 10, rangeOutcome::partial, {{1, 2}}},
        {"one past the end skipped", "bytes=20-30,0-1", 10, rangeOutcome::partial, {{0, 2}}},
        {"none overlaps", "bytes=10-20", 10, rangeOutcome::noOverlap, {}},
        {"none overlaps, open", "bytes=10-", 10, rangeOutcome::noOverlap, {}},
        {"empty file never overlaps", "bytes=0-5", 0, rangeOutcome::whole, {}},
        {"empty file suffix", "bytes=-5", 0, rangeOutcome::whole, {}},
        {"only empty parts", "bytes=,", 10, rangeOutcome::whole, {}},
        {"nothing after the unit", "bytes=", 10, rangeOutcome::whole, {}},
        {"overlapping sum too big", "bytes=0-7,2-9", 10, rangeOutcome::whole, {}},
        {"sum equal to size", "bytes=0-4,5-9", 10, rangeOutcome::partial, {{0, 5}, {5, 5}}},
        // Two whole-file ranges of a size past half the 64-bit range: their
        // sum must not wrap around to a small number.
        {"sum past the 64-bit range", "bytes=0-,0-", 9000000000000000000, rangeOutcome::whole, {}},
        {"other unit", "items=0-1", 10, rangeOutcome::invalid, {}},
        {"unit in upper case", "Bytes=0-1", 10, rangeOutcome::invalid, {}},
        {"space before the unit", " bytes=0-1", 10, rangeOutcome::invalid, {}},
        {"no dash", "bytes=5", 10, rangeOutcome::invalid, {}},
        {"dash only", "bytes=-", 10, rangeOutcome::invalid, {}},
        {"double dash suffix", "bytes=--5", 10, rangeOutcome::invalid, {}},
        {"reversed", "bytes=5-4", 10, rangeOutcome::invalid, {}},
        {"negative last", "bytes=5--1", 10, rangeOutcome::invalid, {}},
        {"letters", "bytes=a-b", 10, rangeOutcome::invalid, {}},
        {"inner space", "bytes=1 0-20", 10, rangeOutcome::invalid, {}},
        {"overflow", "bytes=99999999999999999999-", 10, rangeOutcome::invalid, {}},
        {"one bad part spoils all", "bytes=0-1,x", 10, rangeOutcome::invalid, {}},
        {"bad part after a skipped one", "bytes=20-,x", 10, rangeOutcome::invalid, {}},
    };
    for (const auto& c : cases) {
        const rangeResult got = parseRange(c.header, c.size);
        EXPECT_EQ(outcomeName(got.outcome), std::string(outcomeName(c.want))) << c.name;
        ASSERT_EQ(got.ranges.size(), c.ranges.size()) << c.name;
        for (std::size_t i = 0; i < got.ranges.size(); ++i) {
            EXPECT_EQ(got.ranges[i].start, c.ranges[i].start) << c.name << " range " << i;
            EXPECT_EQ(got.ranges[i].length, c.ranges[i].length) << c.name << " range " << i;
        }
    }
}

TEST(Ranges, ParseHttpDate) {
    constexpr std::int64_t nov1994 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct {
        const char* name;
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", nov1994},
        {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", nov1994},
        {"asctime", "Sun Nov  6 08:49:37 1994", nov1994},
        {"asctime two-digit day", "Wed Nov 16 08:49:37 1994", nov1994 + 10 * 86400},
        {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"leap day", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"RFC 850 in the 2000s", "Friday, 01-Jan-27 00:00:00 GMT", 1798761600},
        {"end of a day", "Wed, 31 Dec 2025 23:59:59 GMT", 1767225599},
        {"empty", "", std::nullopt},
        {"not GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"single-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"unknown day name", "Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"unknown month", "Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"no leap day", "Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
        {"day 31 of a short month", "Thu, 31 Apr 2024 12:00:00 GMT", std::nullopt},
        {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"leading space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"short day name in RFC 850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"asctime single space", "Sun Nov 6 08:49:37 1994", std::nullopt},
        {"a number, not a date", "784111777", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.name;
}

TEST(Ranges, FormatHttpDate) {
    struct {
        std::int64_t seconds;
        const char* want;
    } cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
        // Years beyond those std::chrono::year holds, carried by the
        // calendar's 400-year cycle.
        {1100000000000, "Thu, 12 Aug 36827 11:33:20 GMT"},
        {std::numeric_limits<std::int64_t>::max(), "Sun, 04 Dec 292277026596 15:30:07 GMT"},
        {std::numeric_limits<std::int64_t>::min(), "Sun, 27 Jan -292277022657 08:29:52 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatHttpDate(c.seconds), c.want) << c.seconds;
}

TEST(Ranges, DatesRoundTrip) {
    std::mt19937_64 rng(1994);
    std::uniform_int_distribution<std::int64_t> seconds(0, 253402300799); // up to 9999-12-31
    for (int i = 0; i < 5000; ++i) {
        const std::int64_t s = seconds(rng);
        const std::string text = formatHttpDate(s);
        ASSERT_EQ(parseHttpDate(text), s) << text;
    }
}
