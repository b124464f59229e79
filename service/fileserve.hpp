// A file's bytes as the file route serves them.
#pragma once

#include "service/blocking.hpp"
#include "service/exchange.hpp"
#include "service/files.hpp"

namespace halvoren {

// Serves the file at `entry.path` with ranges and conditional requests;
// Content-Type and Content-Disposition are already set on `ex.res`. What
// blocks runs on `pool`, in the file's turn.
asio::awaitable<void> serveFileContent(exchange& ex, const fileEntry& entry, blockingPool& pool);

} // namespace halvoren
