// File metadata, following links.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>

namespace halvoren::platform {

struct fileInfo {
    bool isFolder = false;
    std::int64_t size = 0;
    std::int64_t modifiedUnixSeconds = 0; // whole seconds since 1970, UTC
    bool isSpecial = false; // a pipe, socket or device: neither a file nor a folder
};

// Metadata of `path`. The error names the call, the path and the reason.
result<fileInfo> statFile(const std::string& path);

} // namespace halvoren::platform
