// The system's open-file dialog, for one existing file.
#pragma once

#include "base/error.hpp"

#include <string>

namespace halvoren::platform {

// The message of the error that a cancelled (or closed) dialog returns.
inline constexpr const char* fileDialogCancelled = "the file dialog was cancelled";

// Shows the dialog with no owner window and blocks the calling task until it
// closes. `filter` is in the Windows form: description, NUL, patterns, NUL,
// NUL. Returns the chosen file's full path; an error whose message is
// fileDialogCancelled when the user cancelled, or one that carries the
// dialog's error code when it failed.
result<std::string> chooseFileToOpen(const std::string& title, const std::string& filter);

// Whether a dialog can be shown at all. Windows always has one; the Linux
// desktop has one while its file-chooser portal answers on the session bus.
// May block briefly while it asks.
bool fileDialogAvailable();

} // namespace halvoren::platform
