// Message boxes. Windows shows a box and blocks the calling task until the
// user dismisses it; elsewhere the text goes to the standard error.
#pragma once

#include <string>

namespace halvoren::platform {

enum class boxIcon { information, error };

void showMessageBox(const std::string& title, const std::string& text, boxIcon icon);

} // namespace halvoren::platform
