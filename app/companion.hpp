// The companion core: assembles the file service and owns adding files,
// opening the tool page and quitting.
#pragma once

#include "shell/tray_shell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

inline constexpr const char* listenHost = "127.0.0.1";
inline constexpr std::uint16_t listenPort = 47821;
inline constexpr const char* listenPortText = "47821";

// What the core needs from around it. Tests replace the address and the way
// pages are opened; the program uses the defaults.
struct companionOptions {
    std::vector<std::string> initialPaths;
    std::function<void()> updateStatus = [] {};
    std::function<void()> endTrayLoop;              // required
    std::string host = listenHost;
    std::uint16_t port = listenPort;
    std::function<void(const std::string&)> openPage; // default: openWithOS
    // Called when the bind finds the port held by another socket: true when
    // that is a companion which has now taken this copy's paths.
    std::function<bool()> yieldToCompanion;
};

// The core start-up: binds the port, starts serving, adds the initial paths
// and opens the tool page for the first. On a bind failure it logs, shows the
// error box, ends the tray loop and returns nullopt; when the port was taken
// by a companion that yieldToCompanion handed over to, it only ends the tray
// loop and returns nullopt.
std::optional<companion> startCompanion(companionOptions options);

// The NORV page for a file name: the PDF viewer for ".pdf" (any case), the
// index page otherwise, with "?open=" and the escaped name.
std::string openTargetURL(std::string_view fileName);

} // namespace halvoren
