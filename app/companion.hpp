// The companion core: assembles the file service and owns adding files,
// opening the tool page and quitting.
#pragma once

#include "app/instance.hpp"
#include "service/runtime.hpp"
#include "shell/tray_shell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// What the core needs from around it. Tests replace the address and the way
// pages are opened; the program uses the defaults.
struct companionOptions {
    runtime* threads = nullptr; // required; outlives the companion
    std::vector<std::string> initialPaths;
    std::function<void()> updateStatus = [] {};
    std::function<void()> endTrayLoop;              // required
    std::string host = listenHost;
    std::uint16_t port = listenPort;
    std::function<void(const std::string&)> openPage; // default: openWithOS
    // When the bind finds the port held by another socket, the core looks for
    // a companion there for raceProbeWindow; when one answers, it calls this,
    // which acts as a second copy towards it (see actAsSecondCopy). Without
    // it, nobody is looked for.
    std::function<void()> actAsSecondCopy;
};

// The core start-up: binds the port, starts serving, adds the initial paths
// and opens the tool page for the first. On a bind failure it logs, shows the
// error box, ends the tray loop and returns nullopt; when the port was taken
// by a companion, it calls actAsSecondCopy, ends the tray loop and returns
// nullopt.
std::optional<companion> startCompanion(companionOptions options);

// The NORV page for a file name: the PDF viewer for ".pdf" (any case), the
// index page otherwise, with "?open=" and the escaped name.
std::string openTargetURL(std::string_view fileName);

} // namespace halvoren
