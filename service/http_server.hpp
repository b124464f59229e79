// The loopback HTTP/1.1 server: a listener, one task per connection, routing
// by exact path, and a graceful shutdown with a deadline.
#pragma once

#include "base/error.hpp"
#include "service/exchange.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace halvoren {

struct httpServer;

// A server for `host`:`port` with the route table as its only settings.
std::shared_ptr<httpServer> makeServer(std::string host, std::uint16_t port, routeTable routes);

// Opens the listening socket; binding fails while another socket listens
// on the address. The error reads "listen tcp HOST:PORT: ...".
fault bindServer(httpServer& srv);

// True when the last bindServer failed because another socket already holds
// the address, which for the companion's port most often means that another
// copy started at the same moment and bound first.
bool bindFoundAddressInUse(const httpServer& srv);

// The serve task: logs the listening line and serves on worker threads until
// gracefulShutdown. Returns at once.
void startServing(httpServer& srv);

// Stops listening at once, closes idle connections, and waits up to 2
// seconds for requests in progress: every request of which any byte has
// arrived is answered, and no answer is cut. Safe from any thread, any number
// of times.
void gracefulShutdown(httpServer& srv);

// What the accept loop does after an error: only the listening socket going
// away ends serving; an error of one incoming connection is passed over at
// once, and any other is retried after a growing pause.
enum class acceptErrorAction { endServing, retryAtOnce, retryAfterPause };
acceptErrorAction classifyAcceptError(const boost::system::error_code& ec);

// The port the server listens on (the real one when it was 0).
std::uint16_t boundPort(const httpServer& srv);

} // namespace halvoren
