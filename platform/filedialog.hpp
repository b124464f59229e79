// The system's open-file dialog, for one existing file.
#pragma once

#include "core/error.hpp"

#include <string>

namespace halvoren::platform {

// The message of the error that a cancelled (or closed) dialog returns.
inline constexpr const char* fileDialogCancelled = "the file dialog was cancelled";

// Shows the dialog with no owner window and blocks the calling task until it
// closes. `filter` is in the Windows form: description, NUL, patterns, NUL,
// NUL. Returns the chosen file's full path; an error whose message is
// fileDialogCancelled when the user cancelled, or one that carries the
// dialog's error code when it failed. Where there is no dialog, every call is
// a cancellation.
result<std::string> chooseFileToOpen(const std::string& title, const std::string& filter);

} // namespace halvoren::platform
