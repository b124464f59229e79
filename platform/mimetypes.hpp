// The system's table of media types by file extension, read for the one
// extension asked: nothing of it is kept.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::platform {

// The system's own media type for `extension` (lower case, with its dot),
// read now: on Windows the "Content Type" value of the extension's class key,
// elsewhere its entry in /etc/mime.types. "" when the system has none or it
// cannot be read.
std::string systemContentType(std::string_view extension);

// A "text/..." type without a charset parameter gets "; charset=utf-8".
std::string withUtf8Charset(std::string_view type);

// The type that a mime.types text gives `extension` (lower case, with its
// dot), passed through withUtf8Charset; "" when no line names it. The text
// is "type ext ext ..." lines, '#' starting a comment, extensions without
// their dot in any letter case; the last line that names one wins.
std::string mimeTypesEntry(std::string_view text, std::string_view extension);

// The type that a registered "Content Type" `value` contributes for
// `extension` (lower case, with dot), or "" when it is skipped: a ".js" that
// reads as plain text is ignored, as some systems register it wrongly.
std::string registeredContentType(std::string_view extension, std::string_view value);

} // namespace halvoren::platform
