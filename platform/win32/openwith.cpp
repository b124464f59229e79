// "Open with" on Windows: the program's own key under the user's
// Applications classes, which lists it for the extensions it names without
// touching any extension's default program.
#include "platform/openwith.hpp"

#include "platform/win32/registry.hpp"

namespace halvoren::platform {

namespace {

constexpr const char* appKeyPath = "Software\\Classes\\Applications\\Halvoren-Companion.exe";

} // namespace

fault registerOpenWith(const openWithEntry& entry) {
    // The values are written in order and the first failure stops them.
    // Declared in opening order, the keys close in reverse order on return.
    result<registryKey> appKey = createUserKey(appKeyPath);
    if (!appKey) return appKey.err();
    if (fault f = setStringValue(*appKey, "FriendlyAppName", entry.name)) return f;

    result<registryKey> cmdKey = createUserKey(std::string(appKeyPath) + "\\shell\\open\\command");
    if (!cmdKey) return cmdKey.err();
    if (fault f = setStringValue(*cmdKey, "", openCommandFor(entry.exePath))) return f;

    result<registryKey> typesKey = createUserKey(std::string(appKeyPath) + "\\SupportedTypes");
    if (!typesKey) return typesKey.err();
    return setStringValue(*typesKey, entry.extension, "");
}

} // namespace halvoren::platform
