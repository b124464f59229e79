// Local time from the C library's view of the system time zone.
#include "platform/clock.hpp"

#include <ctime>

namespace halvoren::platform {

civilTime localNow() {
    // Every request logs a line: the conversion, which takes the C library's
    // time zone lock, runs once a second on each thread.
    thread_local std::time_t convertedAt = -1;
    thread_local civilTime converted;
    const std::time_t now = std::time(nullptr);
    if (now != convertedAt) {
        std::tm tm {};
        localtime_r(&now, &tm);
        converted = civilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        convertedAt = now;
    }
    return converted;
}

} // namespace halvoren::platform
