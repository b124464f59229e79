// Local time from the system.
#include "platform/clock.hpp"

#include <windows.h>

namespace halvoren::platform {

civilTime localNow() {
    SYSTEMTIME st {};
    GetLocalTime(&st);
    return civilTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

} // namespace halvoren::platform
