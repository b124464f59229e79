// Without a desktop to show boxes on, the message goes to the standard error.
#include "platform/messagebox.hpp"

#include "platform/files.hpp"

namespace halvoren::platform {

void showMessageBox(const std::string& title, const std::string& text, boxIcon) {
    writeAll(standardError(), title + ": " + text + "\n");
}

} // namespace halvoren::platform
