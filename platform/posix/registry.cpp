// No registry outside Windows.
#include "platform/registry.hpp"

namespace halvoren::platform {

void registryKey::close() { handle = nullptr; }

bool hasUserRegistry() { return false; }

result<registryKey> createUserKey(const std::string&) { return error{"this system has no registry"}; }

fault setStringValue(const registryKey&, const std::string&, const std::string&) {
    return error{"this system has no registry"};
}

} // namespace halvoren::platform
