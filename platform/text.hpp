// UTF-8 and UTF-16 conversion for the Windows calls. Text is UTF-8 inside the
// program; invalid input becomes U+FFFD on either side.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::platform {

std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

} // namespace halvoren::platform
