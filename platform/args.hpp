// The program's command-line arguments, in UTF-8.
#pragma once

#include <string>
#include <vector>

namespace halvoren::platform {

// The arguments after the program name. Windows reads the wide command line,
// since `argv` there holds only the characters of the ANSI code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

} // namespace halvoren::platform
