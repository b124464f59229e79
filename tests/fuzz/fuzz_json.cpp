// Fuzzes the JSON string encoder: its output always decodes, as JSON, to the
// input with each invalid byte replaced by U+FFFD, stays on one line with the
// HTML-significant characters escaped, and the piecewise encoder gives the
// same text as the one-shot one however the input is split.
#include "service/json.hpp"
#include "tests/fuzz/fuzzcheck.hpp"

#include <optional>
#include <vector>

namespace {

using namespace fuzzcheck;

long read4Hex(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A strict decoder of one JSON string (RFC 8259 section 7): nullopt for
// anything a conforming parser would reject, and for lone surrogates.
std::optional<std::string> decodeJsonString(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    s = s.substr(1, s.size() - 2);
    if (!validUtf8(s)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"') return std::nullopt;
        if (c != '\\') {
            out += s[i++];
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char e = s[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            long v = read4Hex(s, i);
            if (v < 0) return std::nullopt;
            i += 4;
            if (v >= 0xDC00 && v <= 0xDFFF) return std::nullopt;
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
                const long low = read4Hex(s, i + 2);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            appendUtf8(out, static_cast<char32_t>(v));
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// The input as the encoder must represent it: each byte that starts no
// well-formed sequence becomes U+FFFD.
std::string replaceInvalid(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceAt(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void checkEncoding(std::string_view input, const std::string& json) {
    const auto decoded = decodeJsonString(json);
    check(decoded.has_value(), "encoder output is not one JSON string", json);
    check(*decoded == replaceInvalid(input), "JSON string does not decode to the input", json);
    for (std::size_t i = 0; i < json.size();) {
        const std::size_t n = utf8SequenceAt(json, i);
        const char32_t r = codePointAt(json, i, n);
        check(r != '<' && r != '>' && r != '&' && r != 0x2028 && r != 0x2029,
              "an HTML-significant character or a line separator is left raw", json);
        i += n;
    }
}

// The piecewise encoder fed `input` in pieces of the lengths in `lengths`,
// taken in turn (0 gives an empty piece), then the rest in one piece.
std::string piecewise(std::string_view input, const std::vector<std::size_t>& lengths) {
    std::string out = "\"";
    halvoren::jsonStringEncoder enc;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size() && i < 2 * input.size() + lengths.size(); ++i) {
        const std::size_t take = std::min(lengths[i % lengths.size()], input.size() - at);
        enc.add(out, input.substr(at, take));
        at += take;
    }
    enc.add(out, input.substr(at));
    enc.finish(out);
    out += '"';
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string whole = halvoren::jsonString(input);
    checkEncoding(input, whole);

    std::string escaped;
    halvoren::appendJsonEscaped(escaped, input);
    check('"' + escaped + '"' == whole, "appendJsonEscaped differs from jsonString", escaped);

    // Fixed splits (every cut point, and short runs), then one that the
    // input's own bytes choose, empty pieces included.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) chosen.push_back(data[i] % 6);
    for (const auto& lengths : {std::vector<std::size_t>{1}, std::vector<std::size_t>{2, 3}, chosen}) {
        if (lengths.empty()) continue;
        check(piecewise(input, lengths) == whole, "piecewise encoding differs from the one-shot encoding", input);
    }
    return 0;
}
