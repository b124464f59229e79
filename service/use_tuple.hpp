// The completion token of the program's coroutines: an operation's error
// comes back with its other results, never as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvoren {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace halvoren
