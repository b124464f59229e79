// One companion per user: a starting copy probes the loopback port for a
// running companion, and a copy that finds one hands its paths off to it
// instead of starting. The probe and the hand-off are plain HTTP clients of
// the loopback API that talk only to a program of this user.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {

// The one address a companion listens on: whoever holds it is the running
// companion, or keeps one from running.
inline constexpr const char* listenHost = "127.0.0.1";
inline constexpr std::uint16_t listenPort = 47821;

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

// Who holds 127.0.0.1:`port`. Where the system names the owners of
// connections (everywhere but Wine), the program that took the probe's
// connection is asked for first: another user's, or one whose user cannot be
// named, gets no request at all (otherUser). Otherwise a companion is one
// that answers GET /norv/handshake with 200 within 300 ms (connect, send,
// status line and headers); every failure is nobody. Logs nothing, but for a
// wait past a second.
portFinding probePort(const boost::asio::any_io_executor& waits, std::uint16_t port = listenPort);

// A copy that lost a start-up race to another copy (the port, or the install)
// looks for the winner this long, this often. The winner answers within
// milliseconds of its bind; the window also covers a freshly installed copy
// that still has to start.
inline constexpr std::chrono::milliseconds raceProbeWindow{2000};
inline constexpr std::chrono::milliseconds raceProbeInterval{100};

// Probes every raceProbeInterval until a companion answers, another user's
// program is found on the port, or `window` has passed (nobody, as the last
// probe found it). Probes at least once.
portFinding companionAnswersWithin(const boost::asio::any_io_executor& waits, std::chrono::milliseconds window,
                                   std::uint16_t port = listenPort);

// The hand-off: sends each path, made absolute against this process's
// working folder, to the running companion's open route, one request at a
// time and each within two seconds. Every path is tried; true only when each
// was answered 200. A path goes only to a program that the system names as
// this user's, checked on every connection where the system names owners.
// When `whyNot` is given, each path that was not taken adds a phrase to it:
// the path and the answer's status and body, or what failed. Logs nothing,
// but for a wait past a second.
bool handOff(const boost::asio::any_io_executor& waits, const std::vector<std::string>& paths,
             std::uint16_t port = listenPort, std::string* whyNot = nullptr);

// What a copy does once it knows that a companion of this user runs: without
// paths it tells the user that one is running already; with paths it hands
// them off. Either way it logs what it did, and the copy then ends.
void actAsSecondCopy(const boost::asio::any_io_executor& waits, const std::vector<std::string>& paths);

// Logs that another user's program holds the port and tells the user that
// the companion cannot start while it does. Nothing is sent to that program.
void reportPortHeldByOtherUser(const std::string& owner);

} // namespace halvoren
