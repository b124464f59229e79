// Fuzzes the Range header and HTTP dates. Raw headers must give ranges inside
// the file; generated headers must give what the byte-range rules say; every
// date that parses reads back from its formatted form, and each of the three
// date forms of a generated time parses to that time.
#include "service/httpdate.hpp"
#include "service/ranges.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <ctime>
#include <limits>

namespace {

using namespace fuzzcheck;
using halvoren::byteRange;
using halvoren::formatHttpDate;
using halvoren::parseHttpDate;
using halvoren::parseRange;
using halvoren::rangeOutcome;
using halvoren::rangeResult;

// Whether the lengths add up to more than `size`, without overflowing.
bool sumExceeds(const std::vector<byteRange>& ranges, std::int64_t size) {
    std::int64_t left = size;
    for (const auto& r : ranges) {
        if (r.length > left) return true;
        left -= r.length;
    }
    return false;
}

void checkShape(const rangeResult& got, std::int64_t size, const std::string& header) {
    if (got.outcome != rangeOutcome::partial) {
        check(got.ranges.empty(), "ranges returned with a non-partial outcome", header);
        check(!(size == 0 && got.outcome == rangeOutcome::noOverlap), "an empty file got 416 for no overlap", header);
        return;
    }
    check(!got.ranges.empty(), "partial outcome without ranges", header);
    for (const auto& r : got.ranges) {
        check(r.start >= 0 && r.length >= 1, "a range is empty or starts before the file", header);
        check(r.start < size && r.length <= size - r.start, "a range runs past the end of the file", header);
    }
    check(!sumExceeds(got.ranges, size), "ranges add up to more than the file", header);
}

struct rangeSpec {
    int kind; // 0: first-last, 1: first-, 2: -suffix
    std::int64_t a, b;
};

// What the byte-range rules give for well-formed specs (RFC 9110 section
// 14.1.1): a range-spec that starts at or past the end, or a zero suffix, is not
// satisfiable; a last byte past the end is clipped; first > last is invalid;
// an empty file is always sent whole.
rangeResult expected(const std::vector<rangeSpec>& specs, std::int64_t size) {
    rangeResult out;
    for (const auto& s : specs) {
        if (s.kind == 2) {
            const std::int64_t n = std::min(s.b, size);
            if (n > 0) out.ranges.push_back({size - n, n});
            continue;
        }
        // A range-spec that starts past the end is passed over before its last
        // byte is looked at, as Go's server does.
        if (s.a >= size) continue;
        if (s.kind == 0 && s.a > s.b) return {rangeOutcome::invalid, {}};
        const std::int64_t last = s.kind == 1 ? size - 1 : std::min(s.b, size - 1);
        out.ranges.push_back({s.a, last - s.a + 1});
    }
    if (out.ranges.empty()) return {size == 0 ? rangeOutcome::whole : rangeOutcome::noOverlap, {}};
    if (sumExceeds(out.ranges, size)) return {rangeOutcome::whole, {}};
    out.outcome = rangeOutcome::partial;
    return out;
}

std::int64_t smallOrAny(FuzzedDataProvider& fdp) {
    return fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<std::int64_t>(0, 40)
                             : fdp.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max());
}

void generatedRange(FuzzedDataProvider& fdp, std::int64_t size) {
    std::vector<rangeSpec> specs;
    std::string header = "bytes=";
    const int count = fdp.ConsumeIntegralInRange(1, 5);
    for (int i = 0; i < count; ++i) {
        rangeSpec s{fdp.ConsumeIntegralInRange(0, 2), smallOrAny(fdp), smallOrAny(fdp)};
        if (i > 0) header += fdp.ConsumeBool() ? ", " : ",";
        if (s.kind == 0) header += std::to_string(s.a) + "-" + std::to_string(s.b);
        else if (s.kind == 1) header += std::to_string(s.a) + "-";
        else header += "-" + std::to_string(s.b);
        specs.push_back(s);
    }
    const rangeResult got = parseRange(header, size);
    const rangeResult want = expected(specs, size);
    check(got.outcome == want.outcome, "range outcome differs from the byte-range rules",
          header + " size " + std::to_string(size));
    if (got.outcome == rangeOutcome::partial) {
        check(got.ranges.size() == want.ranges.size(), "wrong number of ranges", header);
        for (std::size_t i = 0; i < got.ranges.size(); ++i)
            check(got.ranges[i].start == want.ranges[i].start && got.ranges[i].length == want.ranges[i].length,
                  "a range differs from the byte-range rules", header + " size " + std::to_string(size));
    }
}

constexpr const char* dayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void generatedDate(FuzzedDataProvider& fdp) {
    // 1970 to 9999: every time the preferred form can carry.
    const std::int64_t t = fdp.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    const std::string imf = formatHttpDate(t);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%.3s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[tm.tm_wday], tm.tm_mday,
                  monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    check(imf == buf, "formatHttpDate differs from the preferred form", imf);
    check(parseHttpDate(imf) == t, "the preferred form does not parse back", imf);

    std::snprintf(buf, sizeof buf, "%.3s %s %2d %02d:%02d:%02d %04d", dayNames[tm.tm_wday], monthNames[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    check(parseHttpDate(buf) == t, "the asctime form does not parse", buf);

    const int year = tm.tm_year + 1900;
    if (year >= 1970 && year <= 2068) { // two-digit years: 69-99 are 19xx, 00-68 are 20xx
        std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", dayNames[tm.tm_wday], tm.tm_mday,
                      monthNames[tm.tm_mon], year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        check(parseHttpDate(buf) == t, "the RFC 850 form does not parse", buf);
    }
}

} // namespace

// "SIZE\nTEXT": TEXT is read as a Range value against a file of SIZE bytes
// and as an HTTP date. An input that starts with '#' drives the generated
// checks instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '#') {
        FuzzedDataProvider fdp(data + 1, size - 1);
        if (fdp.ConsumeBool()) generatedRange(fdp, smallOrAny(fdp));
        else generatedDate(fdp);
        return 0;
    }
    const auto newline = input.find('\n');
    std::int64_t fileSize = 0;
    std::string_view text = input;
    if (newline != std::string_view::npos) {
        for (const char c : input.substr(0, newline)) {
            if (c < '0' || c > '9' || fileSize > std::numeric_limits<std::int64_t>::max() / 10 - 1) break;
            fileSize = fileSize * 10 + (c - '0');
        }
        text = input.substr(newline + 1);
    }
    const std::string header(text);
    checkShape(parseRange(header, fileSize), fileSize, header);
    if (const auto t = parseHttpDate(header)) {
        const std::string again = formatHttpDate(*t);
        check(parseHttpDate(again) == t, "a parsed date does not read back from its formatted form", header);
    }
    return 0;
}
