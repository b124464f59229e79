// Message boxes. Windows shows a box and blocks the calling task until the
// user dismisses it; elsewhere the text goes to the standard error.
#pragma once

#include <string>

namespace halvoren::platform {

enum class boxIcon { information, error };

void showMessageBox(const std::string& title, const std::string& text, boxIcon icon);

// How a person finds and ends a copy of the program that is stuck, in the
// words of this system, to follow "This is most likely a previous copy ...
// that's stuck rather than fully closed - ".
extern const char* const endStuckCopyAdvice;

} // namespace halvoren::platform
