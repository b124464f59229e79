// HTTP dates (RFC 9110 section 5.6.7): the three forms read the way the
// common HTTP file servers read them, and the preferred one written.
#include "service/httpdate.hpp"

#include "base/text.hpp"

#include <array>
#include <chrono>

namespace halvoren {

namespace {

namespace chrono = std::chrono;

// Day names by weekday, Sunday first (chrono::weekday's C encoding).
constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text that each form's layout is read with.
struct reader {
    std::string_view s;
    bool ok = true;

    void literal(std::string_view want) {
        if (ok && s.substr(0, want.size()) == want) s.remove_prefix(want.size());
        else ok = false;
    }
    // Exactly `width` digits.
    unsigned digits(std::size_t width) {
        const auto n = ok && s.size() >= width ? parseDigits(s.substr(0, width)) : std::nullopt;
        if (!n) return ok = false, 0;
        s.remove_prefix(width);
        return static_cast<unsigned>(*n);
    }
    // One of `names`, giving its position.
    template <std::size_t N>
    unsigned name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (s.substr(0, names[i].size()) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<unsigned>(i);
            }
        }
        ok = false;
        return 0;
    }
    // "hh:mm:ss" as the time into the day.
    chrono::seconds timeOfDay() {
        const chrono::hours h{digits(2)};
        literal(":");
        const chrono::minutes m{digits(2)};
        literal(":");
        const chrono::seconds sec{digits(2)};
        if (h > chrono::hours{23} || m > chrono::minutes{59} || sec > chrono::seconds{59}) ok = false;
        return h + m + sec;
    }
    // Seconds since 1970 for what was read, when all of the text was read
    // and the date is one of the calendar's.
    std::optional<std::int64_t> unixSeconds(int year, unsigned month, unsigned day, chrono::seconds time) const {
        const chrono::year_month_day date{chrono::year{year}, chrono::month{month}, chrono::day{day}};
        if (!ok || !s.empty() || !date.ok()) return std::nullopt;
        return (chrono::sys_days{date} + time).time_since_epoch().count();
    }
};

} // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        reader r{text};
        r.name(shortDays);
        r.literal(", ");
        const unsigned day = r.digits(2);
        r.literal(" ");
        const unsigned month = r.name(months) + 1;
        r.literal(" ");
        const int year = static_cast<int>(r.digits(4));
        r.literal(" ");
        const chrono::seconds time = r.timeOfDay();
        r.literal(" GMT");
        if (r.ok && r.s.empty()) return r.unixSeconds(year, month, day, time);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        reader r{text};
        r.name(longDays);
        r.literal(", ");
        const unsigned day = r.digits(2);
        r.literal("-");
        const unsigned month = r.name(months) + 1;
        r.literal("-");
        const int yy = static_cast<int>(r.digits(2));
        r.literal(" ");
        const chrono::seconds time = r.timeOfDay();
        r.literal(" GMT");
        // Two-digit years: 69-99 are the 1900s, the rest the 2000s, a fixed
        // pivot (as common servers use) rather than section 5.6.7's rolling
        // fifty-year rule, so that a date reads the same in every year.
        if (r.ok && r.s.empty()) return r.unixSeconds(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, time);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        reader r{text};
        r.name(shortDays);
        r.literal(" ");
        const unsigned month = r.name(months) + 1;
        r.literal(" ");
        unsigned day = 0;
        if (r.ok && !r.s.empty() && r.s[0] == ' ') {
            r.literal(" ");
            day = r.digits(1);
        } else {
            day = r.digits(2);
        }
        r.literal(" ");
        const chrono::seconds time = r.timeOfDay();
        r.literal(" ");
        const int year = static_cast<int>(r.digits(4));
        if (r.ok && r.s.empty()) return r.unixSeconds(year, month, day, time);
    }
    return std::nullopt;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    const chrono::seconds t{unixSeconds};
    const chrono::days dayCount = chrono::floor<chrono::days>(t);
    chrono::seconds sinceMidnight = t % chrono::days{1};
    if (sinceMidnight < chrono::seconds::zero()) sinceMidnight += chrono::days{1};
    const chrono::hh_mm_ss time{sinceMidnight};
    // The calendar types hold the years up to 32767 only. The calendar
    // repeats itself every 400 years, weekdays included (146097 days, a whole
    // number of weeks), so the day is found in its 400 years from 1970 and
    // the whole 400-year spans before it are added to the year.
    using eras = chrono::duration<std::int64_t, std::ratio_multiply<std::ratio<146097>, chrono::days::period>>;
    const eras era = chrono::floor<eras>(dayCount);
    const chrono::sys_days day{dayCount - era};
    const chrono::year_month_day date{day};
    const std::int64_t year = static_cast<int>(date.year()) + era.count() * 400;

    const auto two = [](std::int64_t v) {
        return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    };
    std::string out;
    out.reserve(29);
    out += shortDays[chrono::weekday{day}.c_encoding()];
    out += ", ";
    out += two(static_cast<unsigned>(date.day()));
    out += ' ';
    out += months[static_cast<unsigned>(date.month()) - 1];
    out += ' ';
    std::string yearText = std::to_string(year);
    while (yearText.size() < 4) yearText.insert(yearText.begin(), '0');
    out += yearText;
    out += ' ';
    out += two(time.hours().count());
    out += ':';
    out += two(time.minutes().count());
    out += ':';
    out += two(time.seconds().count());
    out += " GMT";
    return out;
}

} // namespace halvoren
