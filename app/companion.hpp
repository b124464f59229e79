// The companion core: assembles the file service and owns adding files,
// opening the tool page and quitting.
#pragma once

#include "service/runtime.hpp"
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

// Who holds the companion's port, as a starting copy finds it.
enum class portHolder {
    nobody,    // no companion answers: nothing listens, or something else does
    companion, // a companion of this user answers
    otherUser, // a program of another user of this computer listens, or one whose user the system
               // cannot name: nothing is sent to it
};
struct portFinding {
    portHolder holder = portHolder::nobody;
    std::string owner; // for otherUser: the user as the log names them, or why no user is known
    std::optional<unsigned> answered; // for nobody: the HTTP status a program that is not a companion answered
};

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
    // Called when the bind finds the port held by another socket: who holds
    // it. A companion has taken this copy's paths by the time this returns.
    std::function<portFinding()> handPathsToPortHolder;
};

// The core start-up: binds the port, starts serving, adds the initial paths
// and opens the tool page for the first. On a bind failure it logs, shows the
// error box, ends the tray loop and returns nullopt; when the port was taken
// by a companion that handPathsToPortHolder handed over to, it only ends the tray
// loop and returns nullopt.
std::optional<companion> startCompanion(companionOptions options);

// Logs that another user's program holds the port and tells the user that
// the companion cannot start while it does.
void reportPortHeldByOtherUser(const std::string& owner);

// The NORV page for a file name: the PDF viewer for ".pdf" (any case), the
// index page otherwise, with "?open=" and the escaped name.
std::string openTargetURL(std::string_view fileName);

} // namespace halvoren
