// The media types of the served files: the table by extension, and the type
// a file's name gives it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halvoren {

// One row of the media-type table.
struct mediaTypeRow {
    std::string_view extension; // lower case, with its dot
    std::string_view type;
    // One of the 21 known extensions: its type wins over the system's, and
    // the file picker offers it. The other rows stand behind the system's
    // entries and fill only its gaps.
    bool known;
};

// The media types by extension, each extension once: the 21 known ones
// first, in the order the file picker lists them, then the built-in rows
// behind the system's entries.
extern const std::array<mediaTypeRow, 29> mediaTypes;

// The row of `extension` (lower case, with its dot), or none.
const mediaTypeRow* findMediaType(std::string_view extension);

// The extension of the last element of `filePath`, dot included, or "".
std::string_view fileExtension(std::string_view filePath);

// The media type for `filePath`: a known extension's row, then the system's
// entry (platform::systemContentType), then a built-in row, then
// "application/octet-stream". Never empty.
std::string detectContentType(std::string_view filePath);

} // namespace halvoren
