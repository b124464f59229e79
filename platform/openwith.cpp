// The text of the "Open with" registration that needs no system call.
#include "platform/openwith.hpp"

#include "base/format.hpp"

namespace halvoren::platform {

std::string openCommandFor(const std::string& exePath) { return format("\"%s\" \"%%1\"", exePath); }

} // namespace halvoren::platform
