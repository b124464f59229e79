// The local wall-clock time, for log line prefixes.
#pragma once

#include "base/log.hpp"

namespace halvoren::platform {

// Now, in the system's local time zone.
civilTime localNow();

} // namespace halvoren::platform
