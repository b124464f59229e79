// Lower-casing of UTF-8 text, one character at a time, for the scripts that
// file names are written in.
#include "base/lowercase.hpp"

#include "base/utf8.hpp"

namespace halvoren {

namespace {

// Simple lower-case mapping for the scripts that appear in file names in
// practice: ASCII, Latin-1, Latin Extended-A/B and Additional, Greek,
// Cyrillic, fullwidth Latin and the letter-like Kelvin and Angstrom signs.
char32_t lowerRune(char32_t r) {
    const auto evenToOdd = [&](char32_t first, char32_t last) { return r >= first && r <= last && (r - first) % 2 == 0; };
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if (evenToOdd(0x100, 0x12F) || evenToOdd(0x132, 0x137) || evenToOdd(0x14A, 0x177)) return r + 1;
    if ((r >= 0x139 && r <= 0x148 && r % 2 == 1) || (r >= 0x179 && r <= 0x17E && r % 2 == 1)) return r + 1;
    if ((r >= 0x1CD && r <= 0x1DC && r % 2 == 1)) return r + 1;
    if (evenToOdd(0x1DE, 0x1EF) || evenToOdd(0x1F8, 0x21F) || evenToOdd(0x222, 0x233)) return r + 1;
    if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if (evenToOdd(0x3D8, 0x3EF)) return r + 1;
    if (r >= 0x400 && r <= 0x40F) return r + 0x50;
    if (r >= 0x410 && r <= 0x42F) return r + 0x20;
    if (evenToOdd(0x460, 0x481) || evenToOdd(0x48A, 0x4BF) || evenToOdd(0x4D0, 0x52F)) return r + 1;
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE && r % 2 == 1) return r + 1;
    if (evenToOdd(0x1E00, 0x1E95) || evenToOdd(0x1EA0, 0x1EFF)) return r + 1;
    if (r == 0x1E9E) return 0xDF;
    if (r == 0x212A) return 'k';
    if (r == 0x212B) return 0xE5;
    if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
    return r;
}

} // namespace

std::string lowerCaseText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const decodedRune d = decodeRune(s, i);
        if (d.valid) appendRune(out, lowerRune(d.rune));
        else out.push_back(s[i]);
        i += d.size;
    }
    return out;
}

} // namespace halvoren
