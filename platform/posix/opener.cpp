// Opening with the desktop's default handler through xdg-open.
#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace halvoren::platform {

fault openWithDefaultHandler(const std::string& target) { return startProcess("xdg-open", {target}); }

} // namespace halvoren::platform
