// The system's table of media types by file extension.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace halvoren::platform {

// Extension (lower case, with its dot) to media type.
using contentTypeTable = std::map<std::string, std::string, std::less<>>;

// The system's media type for `extension` (with its dot, any letter case), or
// "" when the system has none. Windows: the "Content Type" value of the
// extension's key under HKEY_CLASSES_ROOT, then a small built-in list;
// elsewhere /etc/mime.types, then the same built-in list. Read at each call,
// for the one extension: nothing of the system's table is kept.
std::string systemContentType(std::string_view extension);

// The system's own entry for `extension` (lower case, with its dot), read
// now, without the built-in rows: the extension's registry key on Windows,
// /etc/mime.types elsewhere. "" when there is none or it cannot be read.
std::string readSystemContentType(std::string_view extension);

// The rows that stand behind the system's entries.
const contentTypeTable& builtinContentTypes();

// A "text/..." type without a charset parameter gets "; charset=utf-8".
std::string withUtf8Charset(std::string_view type);

// The entries of a mime.types file: "type ext ext ..." lines, '#' starting a
// comment; extensions are lower-cased and given their dot, and a later line
// wins over an earlier one for the same extension.
contentTypeTable parseMimeTypes(std::string_view text);

// The type that a mime.types text gives `extension` (lower case, with its
// dot), as parseMimeTypes would: the last line that names it wins; "" when
// none does.
std::string mimeTypesEntry(std::string_view text, std::string_view extension);

// The type that a registered "Content Type" `value` contributes for
// `extension` (lower case, with dot), or "" when it is skipped: a ".js" that
// reads as plain text is ignored, as some systems register it wrongly.
std::string registeredContentType(std::string_view extension, std::string_view value);

// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view s);

} // namespace halvoren::platform
