// Opening with the shell's default handler through rundll32. The program is
// taken from the system folder, never from the search path, which would look
// in the program's own folder and the working folder first.
#include "platform/opener.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace halvoren::platform {

fault openWithDefaultHandler(const std::string& target) {
    const std::string folder = systemProgramFolder();
    if (folder.empty()) return error{"cannot find the system folder"};
    return startProcess(joinPath(folder, "rundll32.exe"), {"url.dll,FileProtocolHandler", target},
                        standardHandles::none);
}

} // namespace halvoren::platform
