// The self-install: the program always runs from one fixed place per user,
// and a copy started anywhere else puts itself there and relaunches.
#pragma once

#include "core/error.hpp"
#include "platform/userdir.hpp"

#include <string>
#include <vector>

namespace halvoren {

// The installed program's file name is the system's own (platform/userdir.hpp).
using platform::installedProgramName;

// The per-user folder joined with installedProgramName. Creates the folder
// (bits 0755) when missing.
result<std::string> canonicalInstallPath();

// When this program is not the installed copy, copies it over the installed
// one (through a ".new" file beside it) and starts the copy with `args`.
// True only when the copy was started: the caller must then end at once.
// Every failure is logged once and gives false, leaving the program to run
// where it is.
bool ensureCanonicalInstall(const std::vector<std::string>& args);

} // namespace halvoren
