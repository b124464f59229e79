// The single-instance probe and the hand-off of paths to a running companion,
// both plain HTTP clients of the loopback API that talk only to a program of
// this user. Neither logs anything, but for a step that waits past a second.
#pragma once

#include "app/companion.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvoren {

inline constexpr std::chrono::milliseconds probeTimeout{300};
inline constexpr std::chrono::milliseconds handOffTimeout{2000};

// Who holds 127.0.0.1:`port`. Where the system names the owners of
// connections (everywhere but Wine), the program that took the probe's
// connection is asked for first: another user's, or one whose user cannot be
// named, gets no request at all (otherUser). Otherwise a
// companion is one that answers GET /norv/handshake with 200 within
// probeTimeout (connect, send, status line and headers); every failure is
// nobody.
portFinding probePort(std::uint16_t port = listenPort);

// True when a companion of this user answers the probe.
bool alreadyRunning(std::uint16_t port = listenPort);

// Sends each path, made absolute against this process's working folder, to
// the running companion's open route, one request at a time and each within
// handOffTimeout. Every path is tried; true only when each was answered 200.
// A path goes only to a program that the system names as this user's,
// checked on every connection where the system names owners. When `whyNot`
// is given, each path that was not taken adds a phrase to it: the path and
// the answer's status and body, or what failed.
bool handOffToRunningInstance(const std::vector<std::string>& paths, std::uint16_t port = listenPort,
                              std::string* whyNot = nullptr);

// A copy that lost a start-up race to another copy (the port, or the install)
// looks for the winner this long, this often. The winner answers within
// milliseconds of its bind; the window also covers a freshly installed copy
// that still has to start.
inline constexpr std::chrono::milliseconds raceProbeWindow{2000};
inline constexpr std::chrono::milliseconds raceProbeInterval{100};

// Probes every raceProbeInterval until a companion answers, another user's
// program is found on the port, or `window` has passed (nobody, as the last
// probe found it). Probes at least once.
portFinding companionAnswersWithin(std::chrono::milliseconds window, std::uint16_t port = listenPort);

} // namespace halvoren
