// The system's media types from /etc/mime.types.
#include "platform/mimetypes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvoren::platform {

contentTypeTable readSystemContentTypes() {
    // Plain reads rather than a file stream: a stream would bring the C++
    // locale machinery into the program, and with it pages that an idle
    // companion would otherwise never hold.
    const int fd = open("/etc/mime.types", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return parseMimeTypes(text);
}

} // namespace halvoren::platform
