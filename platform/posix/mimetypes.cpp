// The system's media types from /etc/mime.types.
#include "platform/mimetypes.hpp"

#include <fstream>
#include <sstream>

namespace halvoren::platform {

contentTypeTable readSystemContentTypes() {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMimeTypes(text.str());
}

} // namespace halvoren::platform
