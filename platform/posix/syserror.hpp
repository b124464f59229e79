// errno failures as one-line messages naming the call and the path.
#pragma once

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace halvoren::platform {

// `open "/x/y": no such file or directory`: the path in %q form, so that no
// byte of it can start a log line.
inline error sysError(std::string_view op, std::string_view path, int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = asciiLower(text[0]);
    std::string msg(op);
    if (!path.empty()) {
        msg += ' ';
        msg += quote(path);
    }
    return error{msg + ": " + text};
}

} // namespace halvoren::platform
