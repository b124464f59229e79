// Byte-level text helpers: ASCII letter case, trimming, hex digits, percent
// coding and decimal numbers. They look at bytes only, never at a locale, so
// UTF-8 text passes through them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// ASCII letter case; every other byte, UTF-8 ones included, is left alone.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string asciiLower(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The white space of the C locale: space, tab, line feed, vertical tab,
// form feed, carriage return.
inline constexpr std::string_view asciiSpaces = " \t\n\v\f\r";
constexpr bool isAsciiSpace(char c) { return asciiSpaces.find(c) != std::string_view::npos; }

// `s` without the bytes of `chars` at either end (trim) or at its end
// (trimEnd). The default is HTTP's optional white space: space and tab.
std::string_view trim(std::string_view s, std::string_view chars = " \t");
std::string_view trimEnd(std::string_view s, std::string_view chars = " \t");

inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";

// The value of one hex digit in either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the lowest `digits` hex digits of `value`, lower case, most
// significant first.
void appendHex(std::string& out, std::uint32_t value, int digits);

// Percent-decoding (RFC 3986 section 2.1), reading '+' as a space when
// `plusIsSpace`. Fails on a '%' that two hex digits do not follow.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Percent-decoding that keeps a '%' without two hex digits after it as it is
// written, for text that only the system has encoded (a file:// address).
std::string percentDecodeLoosely(std::string_view s);

// Percent-encoding with upper-case hex digits: ASCII letters, digits,
// "-_.~" and the bytes of `alsoKept` stay as they are, a space becomes '+'
// when `spaceAsPlus`, and every other byte becomes %XX.
std::string percentEncode(std::string_view s, std::string_view alsoKept, bool spaceAsPlus);

// A query component: only the unreserved characters stay, a space is '+'.
inline std::string queryEscape(std::string_view s) { return percentEncode(s, {}, true); }

// A path for a URL: the sub-delimiters and separators a path may hold stay
// too ("$&+,/:;=@"), and a space is %20.
inline std::string pathEscape(std::string_view s) { return percentEncode(s, "$&+,/:;=@", false); }

// The whole of `s` as a number of ASCII digits only, at least one, that fits
// in 64 bits; nothing else is accepted (no sign, no space).
std::optional<std::uint64_t> parseDigits(std::string_view s);

// The whole of `s` as an optional '+' or '-' followed by `parseDigits`, within
// the signed 64-bit range; "-0" is 0. (Go's strconv.ParseInt(s, 10, 64).)
std::optional<std::int64_t> parseInt64(std::string_view s);

} // namespace halvoren
