// Environment variables on POSIX systems.
#include "platform/env.hpp"

#include <cstdlib>

namespace halvoren::platform {

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> perUserFolderVariables() { return {"XDG_DATA_HOME", "HOME"}; }

} // namespace halvoren::platform
