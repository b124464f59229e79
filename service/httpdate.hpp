// HTTP dates (RFC 9110 section 5.6.7), as Date, Last-Modified and the
// conditional request fields carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Seconds since 1970 (UTC) for an HTTP date in any of the three forms, or
// nullopt.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::int64_t unixSeconds);

} // namespace halvoren
