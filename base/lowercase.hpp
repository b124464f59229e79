// Lower-casing of UTF-8 text beyond ASCII, for names that are compared
// without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

// `s` lower-cased character by character (Latin, Greek, Cyrillic and the
// letter-like signs that fold to them); bytes that are not UTF-8 are kept.
std::string lowerCaseText(std::string_view s);

} // namespace halvoren
