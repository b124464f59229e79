// The media-type table shared by both systems: built-in rows, the mime.types
// parser, and the lookup that reads the system's entries once.
#include "platform/mimetypes.hpp"

namespace halvoren::platform {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

const contentTypeTable& builtinContentTypes() {
    static const contentTypeTable table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    return table;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whether the parameters after the first ';' name a charset.
bool hasCharset(std::string_view type) {
    std::size_t semi = type.find(';');
    while (semi != std::string_view::npos) {
        std::size_t i = semi + 1;
        while (i < type.size() && isSpace(type[i])) ++i;
        if (asciiLower(type.substr(i, 8)) == "charset=") return true;
        semi = type.find(';', i);
    }
    return false;
}

} // namespace

std::string withUtf8Charset(std::string_view type) {
    std::string out(type);
    if (asciiLower(type.substr(0, 5)) == "text/" && !hasCharset(type)) out += "; charset=utf-8";
    return out;
}

namespace {

// Calls `entry(type, extension)` for each extension of each line of a
// mime.types text, in the order of the text: `type` as the line gives it,
// `extension` as written (without a dot).
template <class Entry>
void forEachMimeTypesEntry(std::string_view text, Entry entry) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        std::string_view type;
        bool first = true;
        while (true) {
            std::size_t i = 0;
            while (i < line.size() && isSpace(line[i])) ++i;
            line.remove_prefix(i);
            if (line.empty() || line[0] == '#') break;
            std::size_t end = 0;
            while (end < line.size() && !isSpace(line[end])) ++end;
            const std::string_view field = line.substr(0, end);
            line.remove_prefix(end);
            if (first) {
                type = field;
                first = false;
            } else {
                entry(type, field);
            }
        }
    }
}

// Whether `field`, an extension as written, is `extension` (lower case, with
// its dot) in any letter case.
bool sameExtension(std::string_view field, std::string_view extension) {
    if (field.size() + 1 != extension.size() || extension[0] != '.') return false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != extension[i + 1]) return false;
    }
    return true;
}

} // namespace

contentTypeTable parseMimeTypes(std::string_view text) {
    contentTypeTable table;
    forEachMimeTypesEntry(text, [&](std::string_view type, std::string_view field) {
        std::string extension(1, '.');
        extension += asciiLower(field);
        table[extension] = withUtf8Charset(type);
    });
    return table;
}

std::string mimeTypesEntry(std::string_view text, std::string_view extension) {
    std::string_view found;
    forEachMimeTypesEntry(text, [&](std::string_view type, std::string_view field) {
        if (sameExtension(field, extension)) found = type;
    });
    return found.empty() ? std::string() : withUtf8Charset(found);
}

std::string registeredContentType(std::string_view extension, std::string_view value) {
    if (value.empty()) return {};
    if (extension == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) return {};
    return withUtf8Charset(value);
}

std::string systemContentType(std::string_view extension) {
    // Read for the one extension asked, once per added file: the system's
    // table is never kept.
    const std::string lower = asciiLower(extension);
    std::string type = readSystemContentType(lower);
    // The system's entries win; the built-in rows only fill gaps.
    if (type.empty()) {
        const auto it = builtinContentTypes().find(lower);
        if (it != builtinContentTypes().end()) type = it->second;
    }
    return type;
}

} // namespace halvoren::platform
