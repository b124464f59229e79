// HTTP dates both ways: the three forms read, the preferred one written.
#include "service/httpdate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace halvoren;

TEST(HttpDate, ParsesTheThreeForms) {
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

TEST(HttpDate, FormatsThePreferredForm) {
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

TEST(HttpDate, RoundTrips) {
    std::mt19937_64 rng(1994);
    std::uniform_int_distribution<std::int64_t> seconds(0, 253402300799); // up to 9999-12-31
    for (int i = 0; i < 5000; ++i) {
        const std::int64_t s = seconds(rng);
        const std::string text = formatHttpDate(s);
        ASSERT_EQ(parseHttpDate(text), s) << text;
    }
}
