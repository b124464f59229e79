// UTF-8 decoding shared by the quoting and JSON encoders, and the UTF-16
// conversion for the Windows calls. Text is UTF-8 inside the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoren {

struct decodedRune {
    char32_t rune;     // the character; meaningless when !valid
    std::size_t size;  // bytes taken: the sequence, or 1 for an invalid byte
    bool valid;
};

// Decodes the character that starts at s[i] (i < s.size()). Overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are invalid, and
// then exactly one byte is taken.
inline decodedRune decodeRune(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1, true};
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (left >= 2 && cont(i + 1)) return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (left >= 3 && cont(i + 1) && cont(i + 2)) {
            const char32_t r = (c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
            if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const char32_t r = (c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                               (b(i + 3) & 0x3F);
            if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
        }
    }
    return {0xFFFD, 1, false};
}

// Appends the UTF-8 form of r.
template <class String>
void appendRune(String& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD on either side (an
// invalid byte, an unpaired surrogate).
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

} // namespace halvoren
