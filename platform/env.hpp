// Environment variables, read and written in UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvoren::platform {

std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// The variables perUserFolder reads; the first names the base folder itself
// (AppData on Windows, XDG_DATA_HOME elsewhere).
std::vector<std::string> perUserFolderVariables();

} // namespace halvoren::platform
