// Windows command-line quoting, kept free of system calls so both builds test it.
#include "platform/process.hpp"

namespace halvoren::platform {

// The C runtime and CommandLineToArgvW read 2n backslashes before a quote as n
// backslashes and a quote that opens or closes a quoted part, 2n+1 as n
// backslashes and a literal quote, and backslashes elsewhere literally. Only
// space and tab separate arguments.
std::string quoteWindowsArgument(const std::string& arg) {
    const bool needsQuotes = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (!needsQuotes && arg.find('"') == std::string::npos) return arg;

    std::string out;
    if (needsQuotes) out += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    if (needsQuotes) {
        // Backslashes just before the closing quote would escape it.
        out.append(backslashes * 2, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');
    }
    return out;
}

} // namespace halvoren::platform
