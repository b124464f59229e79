// Command-line arguments on Windows, from the wide command line.
#include "platform/args.hpp"

#include "platform/win32/winerror.hpp"

#include <shellapi.h>

namespace halvoren::platform {

std::vector<std::string> commandLineArguments(int, char**) {
    int count = 0;
    LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (wideArgs == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wideArgs[i]));
    LocalFree(wideArgs);
    return out;
}

} // namespace halvoren::platform
