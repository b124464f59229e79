// The tray shell: icon, tooltip, status line and menu around the companion
// core, the file picker and the welcome box.
#pragma once

#include "core/error.hpp"

#include <functional>
#include <string>
#include <vector>

namespace halvoren {

// Runs the tray loop on the calling (main) thread with onTrayReady as its
// ready callback; returns once the companion has quit. An interrupt from
// the system asks the companion to quit.
void runShell(const std::vector<std::string>& initialPaths, const std::string& logPath,
              std::function<bool()> yieldToCompanion = {});

// The ready callback: prepares the tray and its menu, starts the file-type
// registration and (without paths) the welcome box, runs the core start-up,
// then starts the menu tasks. Called once, in a task of its own.
// `yieldToCompanion` goes to the core start-up (companionOptions).
void onTrayReady(const std::vector<std::string>& initialPaths, const std::string& logPath,
                 std::function<bool()> yieldToCompanion = {});

// Sets the status line to the current number of served files. Safe to call
// from any task; concurrent calls leave the line at the latest count.
void updateStatus();

// The open-file dialog for the files NORV can open. Returns the chosen path,
// or an error when the user cancelled or the dialog failed.
result<std::string> pickFile(const std::string& title);

} // namespace halvoren
