// Local time from the C library's view of the system time zone.
#include "platform/clock.hpp"

#include <ctime>

namespace halvoren::platform {

civilTime localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    return civilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

} // namespace halvoren::platform
