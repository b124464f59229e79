// Range requests (RFC 9110 section 14).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvoren {

struct byteRange {
    std::int64_t start = 0;  // first byte
    std::int64_t length = 0; // number of bytes
};

enum class rangeOutcome {
    whole,      // no usable range: send the whole file with 200
    partial,    // send `ranges` with 206
    invalid,    // 416 "invalid range"
    noOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
};

struct rangeResult {
    rangeOutcome outcome = rangeOutcome::whole;
    std::vector<byteRange> ranges; // for partial: in request order, clipped to the file
};

// Reads a Range header value against a file of `size` bytes:
// "bytes=" and comma-separated first-last, first- and -suffix specs.
// Specs that start past the end are skipped; when none is left the outcome is
// noOverlap (except for an empty file, where it is whole); when the ranges add
// up to more than the size, the outcome is whole.
rangeResult parseRange(std::string_view header, std::int64_t size);

} // namespace halvoren
