// From a request's target to the route that answers it: the path and query
// taken from the target, unclean paths sent to their clean form, and the
// route whose path matches exactly.
#pragma once

#include "service/exchange.hpp"

#include <string>
#include <string_view>

namespace halvoren {

// Answers the request of `ex` through the route for its path: 400 for a
// target that names no path, 301 to the clean form of an unclean path, 404
// where no route matches.
asio::awaitable<void> dispatch(const routeTable& routes, exchange& ex);

// Cleans a request path the way the router does: "/" prefixed, "." and ".."
// resolved, repeated slashes collapsed, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

} // namespace halvoren
