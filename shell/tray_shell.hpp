// The tray shell: icon, tooltip, status line and menu around the companion
// core, the file picker and the welcome box.
#pragma once

#include "base/error.hpp"
#include "service/files.hpp"
#include "service/runtime.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {

// The running companion, as the tray shell uses it after a successful start.
struct companion {
    std::shared_ptr<fileStore> store;
    std::function<fault(const std::string&)> addFile;
    std::function<void()> quit;
};

// What the shell gives the core's start-up: how to refresh the status line,
// and how to end the tray loop.
struct shellLinks {
    std::function<void()> updateStatus;
    std::function<void()> endTrayLoop;
};

// The core's start-up as the shell calls it once its tray is ready: the
// running companion, or nullopt when it did not start (it has then ended the
// tray loop itself).
using startCore = std::function<std::optional<companion>(const shellLinks&)>;

// Runs the tray loop on the calling (main) thread with onTrayReady as its
// ready callback; returns once the companion has quit. An interrupt from
// the system asks the companion to quit.
void runShell(runtime& threads, const std::vector<std::string>& initialPaths, const std::string& logPath,
              startCore start);

// The ready callback: prepares the tray and its menu, starts the file-type
// registration and (without paths) the welcome box, runs the core start-up,
// then starts the menu tasks. Called once, in a task of its own.
void onTrayReady(const std::vector<std::string>& initialPaths, const std::string& logPath, const startCore& start);

// Sets the status line to the current number of served files. Safe to call
// from any task; concurrent calls leave the line at the latest count.
void updateStatus();

// The open-file dialog for the files NORV can open. Returns the chosen path,
// or an error when the user cancelled or the dialog failed.
result<std::string> pickFile(const std::string& title);

// Asks the system to open an address or a file with its default handler,
// without waiting. Logs "could not open %q: %v" when that cannot be started.
void openWithOS(const std::string& target);

} // namespace halvoren
