// Windows lists programs under "Open with" through the registry, not through
// desktop entries.
#include "platform/desktopentry.hpp"

namespace halvoren::platform {

bool hasDesktopEntries() { return false; }

fault writeOpenWithEntry(const openWithEntry&) { return error{"this system has no desktop entries"}; }

} // namespace halvoren::platform
