// The media types of the served files: the table by extension, and the type
// a file's name gives it, the system's entries consulted where the table
// leaves room for them.
#include "service/mediatypes.hpp"

#include "base/lowercase.hpp"
#include "platform/mimetypes.hpp"

namespace halvoren {

const std::array<mediaTypeRow, 29> mediaTypes = {{
    // The known extensions. Their text types carry no charset parameter.
    {".pdf", "application/pdf", true},
    {".txt", "text/plain", true},
    {".log", "text/plain", true},
    {".md", "text/markdown", true},
    {".json", "application/json", true},
    {".csv", "text/csv", true},
    {".png", "image/png", true},
    {".jpg", "image/jpeg", true},
    {".jpeg", "image/jpeg", true},
    {".gif", "image/gif", true},
    {".webp", "image/webp", true},
    {".svg", "image/svg+xml", true},
    {".mp4", "video/mp4", true},
    {".webm", "video/webm", true},
    {".mp3", "audio/mpeg", true},
    {".wav", "audio/wav", true},
    {".ogg", "audio/ogg", true},
    {".ttf", "font/ttf", true},
    {".otf", "font/otf", true},
    {".woff", "font/woff", true},
    {".woff2", "font/woff2", true},
    // Behind the system's entries.
    {".avif", "image/avif", false},
    {".css", "text/css; charset=utf-8", false},
    {".htm", "text/html; charset=utf-8", false},
    {".html", "text/html; charset=utf-8", false},
    {".js", "text/javascript; charset=utf-8", false},
    {".mjs", "text/javascript; charset=utf-8", false},
    {".wasm", "application/wasm", false},
    {".xml", "text/xml; charset=utf-8", false},
}};

const mediaTypeRow* findMediaType(std::string_view extension) {
    for (const mediaTypeRow& row : mediaTypes) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

std::string_view fileExtension(std::string_view filePath) {
    for (std::size_t i = filePath.size(); i-- > 0;) {
        const char c = filePath[i];
        if (c == '/' || c == '\\') return {};
        if (c == '.') return filePath.substr(i);
    }
    return {};
}

std::string detectContentType(std::string_view filePath) {
    const std::string_view raw = fileExtension(filePath);
    if (raw.empty()) return "application/octet-stream";
    const std::string ext = lowerCaseText(raw);
    const mediaTypeRow* row = findMediaType(ext);
    if (row != nullptr && row->known) return std::string(row->type);
    std::string system = platform::systemContentType(ext);
    if (!system.empty()) return system;
    if (row != nullptr) return std::string(row->type);
    return "application/octet-stream";
}

} // namespace halvoren
