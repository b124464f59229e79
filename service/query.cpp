// Query strings, decoded the way browsers and the second copy encode them.
#include "service/query.hpp"

#include <limits>

namespace halvoren {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A ';' used to separate pairs too; such pairs are now refused rather
        // than read in a way that differs from other servers.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        if (!key) continue;
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!value) continue;
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return pairs;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    for (auto& [k, v] : parseQuery(query)) {
        if (k == key) return std::move(v);
    }
    return std::nullopt;
}

result<std::int64_t> parseIndex(std::string_view query, std::int64_t max) {
    const error outOfRange{"index out of range"};
    const auto value = queryValue(query, "index");
    std::string_view text = value && !value->empty() ? std::string_view(*value) : std::string_view("0");
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return outOfRange;
    // Accumulate as a negative number so that the lowest 64-bit value fits too.
    std::int64_t n = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return outOfRange;
        const int digit = c - '0';
        if (n < (lowest + digit) / 10) return outOfRange;
        n = n * 10 - digit;
    }
    if (!negative) {
        if (n == lowest) return outOfRange;
        n = -n;
    }
    if (n < 0 || n >= max) return outOfRange;
    return n;
}

std::string queryEscape(std::string_view s) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

} // namespace halvoren
