// Path text operations. Clean forms follow the lexical rules of the system the
// program runs on; both rule sets are exposed so each can be tested anywhere.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace halvoren::platform {

// Lexical clean with '/' separators: repeated separators collapsed, "." and
// ".." elements resolved by text alone, no trailing separator; "" gives ".".
std::string cleanSlashPath(std::string_view p);

// The same rules for Windows paths: '/' and '\\' both separate and '\\' is
// written; a drive ("C:") or share ("\\\\host\\share") prefix is kept.
std::string cleanWindowsPath(std::string_view p);

// The drive or share prefix of a Windows path ("C:", "\\\\host\\share"), or "".
std::string_view windowsVolumeName(std::string_view p);

// The native clean form (Windows rules on Windows, slash rules elsewhere).
std::string cleanPath(std::string_view p);

// `a` and `b` joined by one native separator and cleaned; empty parts are
// skipped.
std::string joinPath(std::string_view a, std::string_view b);

// The last element of `p`: trailing separators dropped, any drive or share
// prefix dropped; "" gives "." and a path of separators gives one separator.
std::string baseName(std::string_view p);
std::string baseNameSlash(std::string_view p);
std::string baseNameWindows(std::string_view p);

// `p` made absolute against the current folder by the system's rules, then
// cleaned. An empty path stands for the current folder.
result<std::string> makeAbsolute(const std::string& p);

} // namespace halvoren::platform
