// Range headers (RFC 9110 section 14.1.2), read the way the common HTTP file
// servers read them.
#include "service/ranges.hpp"

#include "base/text.hpp"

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

} // namespace halvoren
