// Fuzzes %q quoting: the quoted form is valid UTF-8 in double quotes, holds no
// raw control character, and a Go-style unquote gives back the input bytes.
#include "base/format.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <optional>

namespace {

using namespace fuzzcheck;

// Reads `digits` hex digits at q[i]; -1 when they are not all there.
long readHex(std::string_view q, std::size_t i, int digits) {
    if (i + static_cast<std::size_t>(digits) > q.size()) return -1;
    long v = 0;
    for (int k = 0; k < digits; ++k) {
        const int h = hexValue(q[i + static_cast<std::size_t>(k)]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// strconv.Unquote for a double-quoted string: nullopt when `q` is not a
// string that Go would accept.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size();) {
        const char c = q[i];
        if (c == '"' || c == '\n') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= q.size()) return std::nullopt;
        const char e = q[i + 1];
        i += 2;
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            const long v = readHex(q, i, 2);
            if (v < 0) return std::nullopt;
            out += static_cast<char>(v);
            i += 2;
            break;
        }
        case 'u':
        case 'U': {
            const int digits = e == 'u' ? 4 : 8;
            const long v = readHex(q, i, digits);
            if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
            appendUtf8(out, static_cast<char32_t>(v));
            i += static_cast<std::size_t>(digits);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                if (i + 2 > q.size()) return std::nullopt;
                int v = e - '0';
                for (int k = 0; k < 2; ++k) {
                    const char d = q[i++];
                    if (d < '0' || d > '7') return std::nullopt;
                    v = v * 8 + (d - '0');
                }
                if (v > 255) return std::nullopt;
                out += static_cast<char>(v);
                break;
            }
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string q = halvoren::quote(input);
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text is not in double quotes", q);
    check(validUtf8(q), "quoted text is not valid UTF-8", q);
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t n = utf8SequenceAt(q, i);
        const char32_t r = codePointAt(q, i, n);
        // Nothing that moves the cursor, separates lines or hides may stay raw.
        check(!(r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF),
              "quoted text holds a raw control or separator", q);
        i += n;
    }
    const auto back = unquote(q);
    check(back.has_value(), "quoted text does not unquote", q);
    check(*back == input, "unquote(quote(s)) differs from s", q);
    return 0;
}
