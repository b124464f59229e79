// The system's media types from /etc/mime.types.
#include "platform/mimetypes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace halvoren::platform {

std::string systemContentType(std::string_view extension) {
    // The file is mapped for the one look and unmapped after it: nothing of
    // it stays in the companion's memory, and no file stream brings the C++
    // locale machinery in.
    const int fd = open("/etc/mime.types", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st{};
    std::string type;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            type = mimeTypesEntry(std::string_view(static_cast<const char*>(text), size), extension);
            munmap(text, size);
        }
    }
    close(fd);
    return type;
}

} // namespace halvoren::platform
