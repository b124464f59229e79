// A file's bytes as the file route serves them.
#pragma once

#include "service/exchange.hpp"
#include "service/files.hpp"

namespace halvoren {

// Serves the file at `entry.path` with ranges and conditional requests;
// Content-Type and Content-Disposition are already set on `ex.res`.
asio::awaitable<void> serveFileContent(exchange& ex, const fileEntry& entry);

} // namespace halvoren
