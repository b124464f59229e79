// The loopback HTTP/1.1 server: a listener, one task per connection, routing
// by exact path, and a graceful shutdown with a deadline.
#pragma once

#include "base/error.hpp"
#include "service/exchange.hpp"
#include "service/runtime.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace halvoren {

struct httpServer;

// A server for `host`:`port` with the route table as its only settings,
// serving on the network loops of `threads`, which must outlive it.
std::shared_ptr<httpServer> makeServer(runtime& threads, std::string host, std::uint16_t port, routeTable routes);

// Opens the listening socket; binding fails while another socket listens
// on the address. The error reads "listen tcp HOST:PORT: ...".
fault bindServer(httpServer& srv);

// True when the last bindServer failed because another socket already holds
// the address, which for the companion's port most often means that another
// copy started at the same moment and bound first.
bool bindFoundAddressInUse(const httpServer& srv);

// The serve task: logs the listening line and serves on the network loops
// until gracefulShutdown. Returns at once.
void startServing(const std::shared_ptr<httpServer>& srv);

// Stops listening at once, closes idle connections, and gives requests in
// progress up to 2 seconds: every request of which any byte has arrived is
// answered, and no answer is cut. Completes once every connection has
// closed, or when the 2 seconds are over; what is still open then (a stream
// never ends by itself) is left to the end of the loops. May be awaited
// from any executor, any number of times; each call waits like the first.
asio::awaitable<void> gracefulShutdown(std::shared_ptr<httpServer> srv);

// What the accept loop does after an error: only the listening socket going
// away ends serving; an error of one incoming connection is passed over at
// once, and any other is retried after a growing pause.
enum class acceptErrorAction { endServing, retryAtOnce, retryAfterPause };
acceptErrorAction classifyAcceptError(const boost::system::error_code& ec);

// The port the server listens on (the real one when it was 0).
std::uint16_t boundPort(const httpServer& srv);

} // namespace halvoren
