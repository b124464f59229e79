// The JSON string encoder. Runs of bytes that need no escape are copied in
// one piece, since the tail stream passes whole files through here.
#include "service/json.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <array>

namespace halvoren {

namespace {

// What a byte needs: 0 copy as is, 1 an escape, 2 a look at the UTF-8
// sequence it starts.
constexpr std::array<unsigned char, 256> byteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
    return t;
}();

void appendAsciiEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
        // Control characters and the HTML-significant < > &.
        const char esc[6] = {'\\', 'u', '0', '0', lowerHexDigits[c >> 4], lowerHexDigits[c & 0xF]};
        out.append(esc, 6);
        return;
    }
    }
}

// Whether `t` (non-empty) is the start of a UTF-8 sequence that is cut off
// but could still become valid with the bytes that follow.
bool isOpenPrefix(std::string_view t) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char c0 = b(0);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c0 >= 0xC2 && c0 <= 0xDF) need = 2;
    else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 3;
        if (c0 == 0xE0) lo = 0xA0;      // overlong below
        else if (c0 == 0xED) hi = 0x9F; // surrogates above
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 4;
        if (c0 == 0xF0) lo = 0x90;      // overlong below
        else if (c0 == 0xF4) hi = 0x8F; // beyond U+10FFFF above
    } else {
        return false;
    }
    if (t.size() >= need) return false;
    if (t.size() > 1 && (b(1) < lo || b(1) > hi)) return false;
    for (std::size_t k = 2; k < t.size(); ++k) {
        if ((b(k) & 0xC0) != 0x80) return false;
    }
    return true;
}

// Where the open prefix at the end of `s` starts, or s.size() when there is
// none. A lead byte is never a continuation byte, so it always starts a
// sequence of its own and the search need not decode what comes before.
std::size_t openTail(std::string_view s) {
    const std::size_t stop = s.size() > 3 ? s.size() - 3 : 0;
    for (std::size_t j = s.size(); j-- > stop;) {
        if ((static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
            return isOpenPrefix(s.substr(j)) ? j : s.size();
        }
    }
    return s.size();
}

// The length of the valid UTF-8 sequence at s[i] that is copied unchanged,
// or 0 when it is invalid or U+2028/U+2029 (left to the slow path).
std::size_t validSequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    const std::size_t left = s.size() - i;
    if (c0 >= 0xC2 && c0 <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF && left >= 3) {
        const unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c0 == 0xE0 && c1 < 0xA0) return 0;                    // overlong
        if (c0 == 0xED && c1 > 0x9F) return 0;                    // surrogate
        if (c0 == 0xE2 && c1 == 0x80 && (b(i + 2) & 0xFE) == 0xA8) return 0; // U+2028, U+2029
        return 3;
    }
    const decodedRune d = decodeRune(s, i);
    return d.valid && d.size == 4 ? 4 : 0;
}

} // namespace

void appendJsonEscaped(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 8 + 8);
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    const auto classOf = [data](std::size_t k) { return byteClass[static_cast<unsigned char>(data[k])]; };
    while (i < n) {
        // Skip the bytes that are copied as they are, four at a time.
        while (i + 4 <= n && (classOf(i) | classOf(i + 1) | classOf(i + 2) | classOf(i + 3)) == 0) i += 4;
        while (i < n && classOf(i) == 0) ++i;
        if (i == n) break;
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (classOf(i) == 2) {
            const std::size_t size = validSequence(bytes, i);
            if (size != 0) {
                i += size;
                continue;
            }
            out.append(data + run, i - run);
            const decodedRune d = decodeRune(bytes, i);
            out.append(!d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
            i += d.size;
            run = i;
            continue;
        }
        out.append(data + run, i - run);
        appendAsciiEscape(out, c);
        run = ++i;
    }
    out.append(data + run, n - run);
}

std::string jsonString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    appendJsonEscaped(out, bytes);
    out += '"';
    return out;
}

void jsonStringEncoder::add(std::string& out, std::string_view piece) {
    if (!pending_.empty()) {
        // Finish the sequence that the last piece cut, with at most three
        // bytes of this one; what it does not use is encoded below.
        const std::size_t borrowed = piece.size() < 3 ? piece.size() : 3;
        const std::string head = pending_ + std::string(piece.substr(0, borrowed));
        const std::size_t held = pending_.size();
        pending_.clear();
        std::size_t pos = 0;
        while (pos < held) {
            if (borrowed == piece.size() && isOpenPrefix(std::string_view(head).substr(pos))) {
                pending_ = head.substr(pos);
                return;
            }
            const std::size_t size = decodeRune(head, pos).size;
            appendJsonEscaped(out, std::string_view(head).substr(pos, size));
            pos += size;
        }
        piece.remove_prefix(pos - held);
    }
    const std::size_t tail = openTail(piece);
    appendJsonEscaped(out, piece.substr(0, tail));
    pending_.assign(piece.substr(tail));
}

void jsonStringEncoder::finish(std::string& out) {
    appendJsonEscaped(out, pending_);
    pending_.clear();
}

} // namespace halvoren
