// Query strings, read the way the companion's clients write them.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren {

// The pairs of a query (the text after '?', without it): separated by '&',
// split at the first '=', both parts decoded with '+' as space. A pair that
// holds ';' or a malformed escape is dropped; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// The first value of `key`, or nullopt when the key is missing.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// The "index" of a query: missing or empty means 0; otherwise an optional
// sign and decimal digits within 64 bits, at least 0 and below `max`. Every
// failure is the error "index out of range".
result<std::int64_t> parseIndex(std::string_view query, std::int64_t max);

} // namespace halvoren
