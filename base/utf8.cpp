// UTF-8 <-> UTF-16, written out so both builds convert the same way.
#include "base/utf8.hpp"

namespace halvoren {

std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decodeRune(s, i);
        const char32_t r = d.valid ? d.rune : 0xFFFD;
        if (r < 0x10000) {
            out.push_back(static_cast<char16_t>(r));
        } else {
            const char32_t v = r - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        i += d.size;
    }
    return out;
}

std::string fromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t r = s[i];
        if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (r >= 0xD800 && r <= 0xDFFF) {
            r = 0xFFFD;
        }
        appendRune(out, r);
    }
    return out;
}

} // namespace halvoren
