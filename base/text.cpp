// Byte-level text helpers, written once for every layer.
#include "base/text.hpp"

#include <charconv>
#include <limits>

namespace halvoren {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const std::size_t first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return trimEnd(s.substr(first), chars);
}

std::string_view trimEnd(std::string_view s, std::string_view chars) {
    const std::size_t last = s.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(lowerHexDigits[(value >> shift) & 0xF]);
}

namespace {

// The byte that the escape at s[i] ('%') stands for, or -1 when two hex
// digits do not follow it.
int escapedByte(std::string_view s, std::size_t i) {
    if (i + 2 >= s.size()) return -1;
    const int hi = hexDigitValue(s[i + 1]);
    const int lo = hexDigitValue(s[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos))
        return std::string(s); // nothing to decode, as in most paths
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            const int b = escapedByte(s, i);
            if (b < 0) return std::nullopt;
            out.push_back(static_cast<char>(b));
            i += 2;
        } else {
            out.push_back(c == '+' && plusIsSpace ? ' ' : c);
        }
    }
    return out;
}

std::string percentDecodeLoosely(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const int b = s[i] == '%' ? escapedByte(s, i) : -1;
        if (b < 0) {
            out.push_back(s[i]);
        } else {
            out.push_back(static_cast<char>(b));
            i += 2;
        }
    }
    return out;
}

std::string percentEncode(std::string_view s, std::string_view alsoKept, bool spaceAsPlus) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (isAsciiLetter(c) || isAsciiDigit(c) || std::string_view("-_.~").find(c) != std::string_view::npos ||
            alsoKept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(upperHexDigits[u >> 4]);
            out.push_back(upperHexDigits[u & 0xF]);
        }
    }
    return out;
}

std::optional<std::uint64_t> parseDigits(std::string_view s) {
    // from_chars reads unsigned numbers without any sign, and tells an
    // overflow apart; what is left unread must be nothing.
    std::uint64_t n = 0;
    const char* end = s.data() + s.size();
    const auto [stop, ec] = std::from_chars(s.data(), end, n);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return n;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    const auto magnitude = parseDigits(s);
    if (!magnitude) return std::nullopt;
    constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > highest) return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    // The lowest value has no positive counterpart in 64 bits.
    if (*magnitude > highest + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
}

} // namespace halvoren
