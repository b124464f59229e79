// The route table of the loopback API and its origin policy.
#pragma once

#include "base/error.hpp"
#include "service/blocking.hpp"
#include "service/exchange.hpp"
#include "service/files.hpp"
#include "service/idle.hpp"
#include "service/peers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// The three web origins of the NORV site, set when the program is built.
const std::vector<std::string>& allowedOrigins();

// Whether the web server on a loopback port is this user's, for the page
// origins on that port; `ipv6Too` for "localhost", which a browser may reach
// on ::1 as well.
using loopbackServerCheck = std::function<bool(std::uint16_t port, bool ipv6Too)>;

// True for an allowed origin (byte for byte), and for an origin that begins
// with "http://localhost:" or "http://127.0.0.1:" where a port number follows
// and `isThisUsers` says this user serves that port, or where what follows is
// no number (no browser sends such an origin).
bool isAllowedOrigin(std::string_view origin, const loopbackServerCheck& isThisUsers = loopbackServerIsThisUsers);

// The routes: handshake, file, tail, shutdown (behind withCORS) and open.
// What blocks runs on `pool`, which must outlive the routes.
// `onShutdownRequested` must return at once: it only asks for the shutdown,
// which then waits for the request that asked, like any other.
routeTable buildMux(std::shared_ptr<fileStore> store, std::shared_ptr<idleWatch> idle, blockingPool& pool,
                    std::function<void()> onShutdownRequested,
                    std::function<fault(const std::string&)> onOpen);

// The handshake's JSON for a snapshot, with its trailing line feed.
std::string handshakeJSON(const std::vector<fileEntry>& files);

// The Content-Disposition value for a file name: inline; filename="NAME",
// with quotes and backslashes escaped and control characters replaced so no
// name can break the header.
std::string contentDisposition(std::string_view name);

} // namespace halvoren
