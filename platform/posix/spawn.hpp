// Starting a program whose output this process reads, for the parts of the
// platform layer that watch a helper program to its end.
#pragma once

#include "base/error.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace halvoren::platform {

// Starts `program` as startProcess does, but with its standard output and
// error both going to `outputFd`. The caller collects its exit status.
result<pid_t> startWithOutputTo(const std::string& program, const std::vector<std::string>& args, int outputFd);

} // namespace halvoren::platform
