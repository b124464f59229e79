// Range headers (RFC 9110 section 14.1.2) and HTTP dates (section 5.6.7),
// read the way the common HTTP file servers read them.
#include "service/ranges.hpp"

#include "base/text.hpp"

#include <array>

namespace halvoren {

rangeResult parseRange(std::string_view header, std::int64_t size) {
    const rangeResult invalid{rangeOutcome::invalid, {}};
    if (header.empty()) return {};
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return invalid;
    std::string_view rest = header.substr(unit.size());

    std::vector<byteRange> ranges;
    bool noOverlap = false;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            const std::size_t dash = part.find('-');
            if (dash == std::string_view::npos) return invalid;
            const std::string_view first = trim(part.substr(0, dash));
            const std::string_view last = trim(part.substr(dash + 1));
            byteRange r;
            bool overlaps = true;
            if (first.empty()) {
                // "-n": the last n bytes.
                if (last.empty() || last[0] == '-') return invalid;
                auto n = parseInt64(last);
                if (!n || *n < 0) return invalid;
                if (*n > size) *n = size;
                r.start = size - *n;
                r.length = size - r.start;
                if (r.length == 0) {
                    // "-0", or any suffix of an empty file, selects no byte
                    // (RFC 9110 section 14.1.1); a range of length 0 would
                    // get a Content-Range that names none.
                    noOverlap = true;
                    overlaps = false;
                }
            } else {
                const auto start = parseInt64(first);
                if (!start || *start < 0) return invalid;
                if (*start >= size) {
                    // Starts past the end: leaves this range-spec out, but remember
                    // it for the "failed to overlap" answer.
                    noOverlap = true;
                    overlaps = false;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = parseInt64(last);
                        if (!end || r.start > *end) return invalid;
                        if (*end >= size) *end = size - 1;
                        r.length = *end - r.start + 1;
                    }
                }
            }
            if (overlaps) ranges.push_back(r);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ranges.empty()) {
        // An empty file has nothing to overlap; it is sent whole instead.
        if (noOverlap && size != 0) return {rangeOutcome::noOverlap, {}};
        return {};
    }
    // Ranges that add up to more than the file are likely an attack or a
    // mistake; the whole file is cheaper to send than the parts.
    // (Compared before adding, so that no sum can overflow.)
    std::int64_t sum = 0;
    for (const auto& r : ranges) {
        if (r.length > size - sum) return {};
        sum += r.length;
    }
    return {rangeOutcome::partial, std::move(ranges)};
}

namespace {

constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), so no time zone or locale takes part.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct civilDate {
    std::int64_t year;
    unsigned month, day;
};

civilDate civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A small cursor over the text that each form's layout is read with.
struct reader {
    std::string_view s;
    bool ok = true;

    void literal(std::string_view want) {
        if (ok && s.substr(0, want.size()) == want) s.remove_prefix(want.size());
        else ok = false;
    }
    // Exactly `width` digits.
    int digits(std::size_t width) {
        if (!ok || s.size() < width) return ok = false, 0;
        int n = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (s[i] < '0' || s[i] > '9') return ok = false, 0;
            n = n * 10 + (s[i] - '0');
        }
        s.remove_prefix(width);
        return n;
    }
    // One of `names`, giving its position.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (s.substr(0, names[i].size()) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
    // "hh:mm:ss" as seconds into the day.
    int timeOfDay() {
        const int h = digits(2);
        literal(":");
        const int m = digits(2);
        literal(":");
        const int sec = digits(2);
        if (h > 23 || m > 59 || sec > 59) ok = false;
        return h * 3600 + m * 60 + sec;
    }
};

std::optional<std::int64_t> toUnix(bool ok, std::int64_t year, int month, int day, int seconds) {
    if (!ok || month < 1 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
        return std::nullopt;
    }
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + seconds;
}

} // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        reader r{text};
        r.name(shortDays);
        r.literal(", ");
        const int day = r.digits(2);
        r.literal(" ");
        const int month = r.name(months) + 1;
        r.literal(" ");
        const int year = r.digits(4);
        r.literal(" ");
        const int seconds = r.timeOfDay();
        r.literal(" GMT");
        if (r.ok && r.s.empty()) return toUnix(true, year, month, day, seconds);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        reader r{text};
        r.name(longDays);
        r.literal(", ");
        const int day = r.digits(2);
        r.literal("-");
        const int month = r.name(months) + 1;
        r.literal("-");
        const int yy = r.digits(2);
        r.literal(" ");
        const int seconds = r.timeOfDay();
        r.literal(" GMT");
        // Two-digit years: 69-99 are the 1900s, the rest the 2000s, a fixed
        // pivot (as common servers use) rather than section 5.6.7's rolling
        // fifty-year rule, so that a date reads the same in every year.
        if (r.ok && r.s.empty()) return toUnix(true, yy >= 69 ? 1900 + yy : 2000 + yy, month, day, seconds);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        reader r{text};
        r.name(shortDays);
        r.literal(" ");
        const int month = r.name(months) + 1;
        r.literal(" ");
        int day = 0;
        if (r.ok && !r.s.empty() && r.s[0] == ' ') {
            r.literal(" ");
            day = r.digits(1);
        } else {
            day = r.digits(2);
        }
        r.literal(" ");
        const int seconds = r.timeOfDay();
        r.literal(" ");
        const int year = r.digits(4);
        if (r.ok && r.s.empty()) return toUnix(true, year, month, day, seconds);
    }
    return std::nullopt;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    std::int64_t days = unixSeconds / 86400;
    std::int64_t secs = unixSeconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const civilDate d = civilFromDays(days);
    // 1970-01-01 was a Thursday.
    const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;
    const auto two = [](std::int64_t v) {
        return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    };
    std::string out;
    out.reserve(29);
    out += shortDays[static_cast<std::size_t>(weekday)];
    out += ", ";
    out += two(d.day);
    out += ' ';
    out += months[d.month - 1];
    out += ' ';
    std::string year = std::to_string(d.year);
    while (year.size() < 4) year.insert(year.begin(), '0');
    out += year;
    out += ' ';
    out += two(secs / 3600);
    out += ':';
    out += two(secs / 60 % 60);
    out += ':';
    out += two(secs % 60);
    out += " GMT";
    return out;
}

} // namespace halvoren
