// Range headers against a file size.
#include "service/ranges.hpp"

#include <gtest/gtest.h>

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
