// The system's table of media types by file extension.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::platform {

// The system's media type for `extension` (with its dot, any letter case), or
// "" when the system has none. Windows: the "Content Type" values under
// HKEY_CLASSES_ROOT, then a small built-in list; elsewhere /etc/mime.types,
// then the same built-in list. The table is read once.
std::string systemContentType(std::string_view extension);

} // namespace halvoren::platform
