// The local wall-clock time, for log line prefixes.
#pragma once

namespace halvoren::platform {

struct civilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Now, in the system's local time zone.
civilTime localNow();

} // namespace halvoren::platform
