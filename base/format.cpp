// The program's formatting verbs, after the model of Go's fmt: %q quotes like
// strconv.Quote and durations print like time.Duration.
#include "base/format.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace halvoren {
namespace {

// Characters that take no visible space or separate lines; everything else
// that is valid UTF-8 and not a control character prints as it is.
bool printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r >= 0x80 && r <= 0x9F) return false;                        // C1 controls
    if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;                    // spaces, zero-width, marks
    if (r >= 0x2028 && r <= 0x202F) return false;                    // separators, embeddings
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;                        // noncharacters
    if (r >= 0xE000 && r <= 0xF8FF) return false;                    // private use
    if (r >= 0xF0000) return false;
    return true;
}

// Go's fixed-point print of v / 10^prec without trailing zeros.
std::string fraction(std::uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto d = v % 10;
        print = print || d != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (!digits.empty()) out += "." + digits;
    return out;
}

} // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // A run of printable ASCII, the usual text, goes in whole.
        std::size_t run = i;
        while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        const auto d = decodeRune(s, i);
        if (!d.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
        } else if (d.rune == '"' || d.rune == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(d.rune));
        } else if (printable(d.rune)) {
            out.append(s.substr(i, d.size));
        } else {
            switch (d.rune) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (d.rune < 0x80) {
                    out += "\\x";
                    appendHex(out, d.rune, 2);
                } else if (d.rune < 0x10000) {
                    out += "\\u";
                    appendHex(out, d.rune, 4);
                } else {
                    out += "\\U";
                    appendHex(out, d.rune, 8);
                }
            }
        }
        i += d.size;
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

error withoutPath(const error& e, std::string_view path) {
    const std::string quoted = quote(path);
    std::string out = e.message;
    // Only a whole quoted token counts: one that starts the text or follows
    // a space, and ends it or is followed by a space or a colon. Inside
    // another quoted text every quote is escaped, so no match starts there.
    for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at)) {
        const std::size_t end = at + quoted.size();
        const bool startsToken = at == 0 || out[at - 1] == ' ';
        const bool endsToken = end == out.size() || out[end] == ' ' || out[end] == ':';
        if (!startsToken || !endsToken) {
            at = end;
        } else if (at > 0) {
            out.erase(at - 1, quoted.size() + 1);
            --at;
        } else {
            out.erase(0, end < out.size() && out[end] == ' ' ? quoted.size() + 1 : quoted.size());
        }
    }
    return error{std::move(out)};
}

std::string formatDuration(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    const bool negative = ns < 0;
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = fraction(u, 3) + "\xC2\xB5s";
        else out = fraction(u, 6) + "ms";
    } else {
        const std::uint64_t secondsPart = u % 60000000000ULL;
        std::uint64_t minutes = u / 60000000000ULL;
        out = fraction(secondsPart, 9) + "s";
        if (minutes > 0) {
            const std::uint64_t hours = minutes / 60;
            out = std::to_string(minutes % 60) + "m" + out;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return negative ? "-" + out : out;
}

void formatArg::appendTo(std::string& out, char verb) const {
    switch (kind_) {
    case kind::text:
    case kind::failure:
        if (verb == 'q') appendQuoted(out, text_);
        else out.append(text_);
        return;
    case kind::integer: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, integer_).ptr;
        if (verb == 'q') appendQuoted(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
        else out.append(digits, end);
        return;
    }
    case kind::duration:
        out += formatDuration(nanos_);
        return;
    }
}

std::string formatList(std::string_view fmt, std::initializer_list<formatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        // The text up to the next verb goes in whole.
        const std::size_t verbAt = std::min(fmt.find('%', i), fmt.size());
        out.append(fmt.substr(i, verbAt - i));
        i = verbAt;
        if (i == fmt.size()) break;
        if (i + 1 == fmt.size()) {
            out.push_back('%');
            break;
        }
        const char verb = fmt[++i];
        if (verb == '%') {
            out.push_back('%');
        } else if (next == args.end()) {
            out += "%!";
            out.push_back(verb);
            out += "(MISSING)";
        } else {
            (next++)->appendTo(out, verb);
        }
    }
    return out;
}

} // namespace halvoren
