// Whether Windows names the owners of connections: it does, but for Wine,
// whose sockets all live in its wineserver and belong to no process that
// Windows calls could name. Wine is recognised by the export its ntdll has
// and Windows' has not, never by a test that could fail for other reasons.
#include "platform/owner.hpp"

#include <windows.h>

namespace halvoren::platform {

const bool ownerLookupsTakeLong = true;

bool systemNamesOwners() {
    static const bool named = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
    }();
    return named;
}

// FIXME: the TCP table of IPv6 listeners is not read; a loopback origin on
// Windows is judged by its IPv4 listener alone.
socketOwner ownerOfIPv6Listener(std::uint16_t) {
    socketOwner owner;
    owner.why = "IPv6 listeners are not looked up here";
    return owner;
}

} // namespace halvoren::platform
