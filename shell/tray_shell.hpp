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
    std::function<fault(const std::string&)> addFile; // may block: called on the pool
    std::function<void()> quit;                        // returns at once, from any thread
};

// What the shell gives the core's start-up: how to refresh the status line,
// and how to end the tray loop.
struct shellLinks {
    std::function<void()> updateStatus;
    std::function<void()> endTrayLoop;
};

// The core's start-up as the shell calls it once its tray is ready, as
// blocking work on the pool: the running companion, or nullopt when it did
// not start (it has then ended the tray loop itself).
using startCore = std::function<std::optional<companion>(const shellLinks&)>;

// Runs the tray loop on the calling (main) thread; returns once the
// companion has quit. Once the tray is ready, the shell sets up the icon and
// the menu on the threads' control loop and runs the file-type
// registration, the welcome box (without paths) and the core's start-up on
// their pool; the menu's clicks then run their actions on the control loop.
// An interrupt from the system asks the companion to quit. `threads` outlives
// the call, and its loops run until the caller joins them after it.
void runShell(runtime& threads, const std::vector<std::string>& initialPaths, const std::string& logPath,
              startCore start);

// Asks the system to open an address or a file with its default handler,
// without waiting. Logs "could not open %q: %v" when that cannot be started.
void openWithOS(const std::string& target);

} // namespace halvoren
