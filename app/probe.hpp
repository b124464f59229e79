// The single-instance probe and the hand-off of paths to a running companion,
// both plain HTTP clients of the loopback API. Neither logs anything.
#pragma once

#include "app/companion.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvoren {

inline constexpr std::chrono::milliseconds probeTimeout{300};
inline constexpr std::chrono::milliseconds handOffTimeout{2000};

// True when GET /norv/handshake on 127.0.0.1:`port` answers 200 within
// probeTimeout (connect, send, status line and headers). Every failure is
// false.
bool alreadyRunning(std::uint16_t port = listenPort);

// Sends each path, made absolute against this process's working folder, to
// the running companion's open route, one request at a time and each within
// handOffTimeout. Every path is tried; true only when each was answered 200.
bool handOffToRunningInstance(const std::vector<std::string>& paths, std::uint16_t port = listenPort);

// A copy that lost a start-up race to another copy (the port, or the install)
// looks for the winner this long, this often. The winner answers within
// milliseconds of its bind; the window also covers a freshly installed copy
// that still has to start.
inline constexpr std::chrono::milliseconds raceProbeWindow{2000};
inline constexpr std::chrono::milliseconds raceProbeInterval{100};

// Probes as alreadyRunning does, every raceProbeInterval, until a companion
// answers (true) or `window` has passed (false). Probes at least once.
bool companionAnswersWithin(std::chrono::milliseconds window, std::uint16_t port = listenPort);

} // namespace halvoren
