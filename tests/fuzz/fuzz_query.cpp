// Fuzzes query parsing: escaped pairs read back unchanged, percentDecode
// undoes queryEscape, queryValue agrees with parseQuery, and parseIndex
// agrees with a plain reading of the decimal rules.
#include "base/text.hpp"
#include "service/query.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <limits>
#include <optional>

namespace {

using namespace fuzzcheck;
using halvoren::parseIndex;
using halvoren::parseQuery;
using halvoren::percentDecode;
using halvoren::queryEscape;
using halvoren::queryValue;

// "index" as the rules read it: optional sign, decimal digits, 64 bits.
std::optional<std::int64_t> referenceIndex(const std::string& query, std::int64_t max) {
    const auto value = queryValue(query, "index");
    // An absent or empty index counts as 0, which also guarantees that text[0] exists below.
    const std::string text = !value || value->empty() ? "0" : *value;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    // A sign with no digits after it is refused.
    if (i == text.size()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    std::int64_t n = 0;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const int d = text[i] - '0';
        if (negative) {
            // Tested before the multiplication, which could otherwise overflow. With n at
            // -922337203685477580, a digit 8 passes and gives exactly lo, while a digit 9 makes
            // the bound -922337203685477579 and is refused.
            if (n < (lo + d) / 10) return std::nullopt;
            n = n * 10 - d;
        } else {
            if (n > (hi - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
    }
    // The sign alone does not refuse a value: "-0" gives 0 and passes when max is above 0. With
    // max 0 nothing passes.
    if (n < 0 || n >= max) return std::nullopt;
    return n;
}

void rawQuery(const std::string& query, std::int64_t max) {
    const auto pairs = parseQuery(query);
    for (const auto& [k, v] : pairs) {
        const auto first = queryValue(query, k);
        check(first.has_value(), "queryValue misses a key that parseQuery found", query);
        // Finds the earliest pair with the same key and stops there. For "a=1&a=2" both passes of
        // the outer loop therefore expect "1".
        for (const auto& [k2, v2] : pairs) {
            if (k2 == k) {
                check(*first == v2, "queryValue is not the first value of its key", query);
                break;
            }
        }
    }
    const auto got = parseIndex(query, max);
    const auto want = referenceIndex(query, max);
    // Agreement on acceptance is checked first, so that want holds a number when the next line
    // reads it.
    check(got.ok() == want.has_value(), "parseIndex accepts or refuses against the decimal rules", query);
    if (got.ok()) check(*got == *want, "parseIndex read a different number", query);
    else check(got.err().message == "index out of range", "parseIndex failed with another message", query);

    // Whatever decodes comes back unchanged through escaping and decoding.
    if (const auto d = percentDecode(query, true)) {
        // Compares with the decoded text, not with query, because different spellings can decode
        // alike: "%41" and "A" both give "A".
        check(percentDecode(queryEscape(*d), true) == d, "percentDecode does not undo queryEscape", query);
    }
}

void builtQuery(FuzzedDataProvider& fdp) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const int count = fdp.ConsumeIntegralInRange(1, 6);
    std::string query;
    for (int i = 0; i < count; ++i) {
        std::string k = fdp.ConsumeRandomLengthString(12);
        std::string v = fdp.ConsumeRandomLengthString(24);
        // Testing for emptiness is enough to place the separator, since even an empty key with an
        // empty value adds "=".
        if (!query.empty()) query += '&';
        query += queryEscape(k) + "=" + queryEscape(v);
        // The strings are moved only after the escaping above has read them.
        pairs.emplace_back(std::move(k), std::move(v));
    }
    for (const auto& [k, v] : pairs) {
        const std::string escaped = queryEscape(k);
        for (const char c : escaped) {
            // '+' and '%' are allowed because escaping itself produces them. One left raw from the
            // key passes here and is left to the decode check below.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%';
            check(plain, "queryEscape left a character that needs escaping", escaped);
        }
        check(percentDecode(escaped, true) == k, "percentDecode does not undo queryEscape", k);
    }
    // Comparing the whole list also covers the order of pairs, repeated keys and empty strings.
    check(parseQuery(query) == pairs, "escaped pairs do not read back unchanged", query);
}

} // namespace

// "MAX\nQUERY": QUERY is parsed and its "index" read against MAX files. An
// input that starts with '#' builds a query from escaped pairs instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '#') {
        FuzzedDataProvider fdp(data + 1, size - 1);
        builtQuery(fdp);
        return 0;
    }
    const auto newline = input.find('\n');
    // Without a newline max stays 0, so every index is expected to be refused.
    std::int64_t max = 0;
    std::string_view query = input;
    if (newline != std::string_view::npos) {
        for (const char c : input.substr(0, newline)) {
            // Stops at the first non-digit or before a further digit could overflow, keeping what
            // was read so far: "12x" gives 12.
            if (c < '0' || c > '9' || max > std::numeric_limits<std::int64_t>::max() / 10 - 1) break;
            max = max * 10 + (c - '0');
        }
        query = input.substr(newline + 1);
    }
    rawQuery(std::string(query), max);
    return 0;
}
