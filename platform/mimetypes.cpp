// The rules both systems read their media-type entries by: the mime.types
// format, the registry's values, and the charset of text types.
#include "platform/mimetypes.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace halvoren::platform {

namespace {

// Whether the parameters after the first ';' name a charset.
bool hasCharset(std::string_view type) {
    std::size_t semi = type.find(';');
    while (semi != std::string_view::npos) {
        std::size_t i = semi + 1;
        while (i < type.size() && isAsciiSpace(type[i])) ++i;
        if (equalsIgnoringAsciiCase(type.substr(i, 8), "charset=")) return true;
        semi = type.find(';', i);
    }
    return false;
}

} // namespace

std::string withUtf8Charset(std::string_view type) {
    std::string out(type);
    if (equalsIgnoringAsciiCase(type.substr(0, 5), "text/") && !hasCharset(type)) out += "; charset=utf-8";
    return out;
}

std::string mimeTypesEntry(std::string_view text, std::string_view extension) {
    if (extension.size() < 2 || extension[0] != '.') return {};
    const std::string_view wanted = extension.substr(1);
    std::string_view found;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // The fields of the line up to a field that starts a comment: the
        // type, then its extensions.
        std::string_view type;
        for (bool first = true;; first = false) {
            line.remove_prefix(std::min(line.size(), line.find_first_not_of(asciiSpaces)));
            if (line.empty() || line[0] == '#') break;
            const std::size_t end = std::min(line.size(), line.find_first_of(asciiSpaces));
            const std::string_view field = line.substr(0, end);
            line.remove_prefix(end);
            if (first) type = field;
            else if (equalsIgnoringAsciiCase(field, wanted)) found = type;
        }
    }
    return found.empty() ? std::string() : withUtf8Charset(found);
}

std::string registeredContentType(std::string_view extension, std::string_view value) {
    if (value.empty()) return {};
    if (extension == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) return {};
    return withUtf8Charset(value);
}

} // namespace halvoren::platform
