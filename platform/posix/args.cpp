// Command-line arguments on POSIX systems: argv as it is.
#include "platform/args.hpp"

namespace halvoren::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace halvoren::platform
