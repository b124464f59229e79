// The self-install: the program always runs from one fixed place per user,
// and a copy started anywhere else puts itself there and relaunches.
#pragma once

#include "base/error.hpp"
#include "platform/userdir.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvoren {

// The installed program's file name is the system's own (platform/userdir.hpp).
using platform::installedProgramName;

// The per-user folder joined with installedProgramName. Creates the folder
// (bits 0755) when missing.
result<std::string> canonicalInstallPath();

// How long a copy waits for another copy that is installing at the same time
// (several copies started at once by "Open with" on several files).
inline constexpr std::chrono::milliseconds installLockPatience{5000};

// Opens this program's own file for the install, once: the first thing the
// program does, before anyone could put another file at the path it was
// started from. The install copies this file, never what its path names later.
void keepOwnProgramOpen();

// When this program is not the installed copy, copies it over the installed
// one (through a ".new" file beside it) and starts the copy with `args`.
// True only when this copy's work has been handed on, so that the caller must
// end at once: the installed copy was started, or actAsSecondCopy was called.
// Every failure is logged once and gives false, leaving the program to run
// where it is.
//
// Copies started together install one at a time, under a lock file beside
// the installed copy. With `actAsSecondCopy` given, a copy looks for a
// companion (the one another copy has just started) once it holds the lock:
// when one answers, it calls actAsSecondCopy (which hands this copy's paths
// to it) instead of installing. A copy that had to wait for the lock does not
// copy again when the installed program is now this very program: it looks
// for that companion for a while, and otherwise starts the installed copy
// itself.
bool ensureCanonicalInstall(const boost::asio::any_io_executor& waits, const std::vector<std::string>& args,
                            const std::function<void()>& actAsSecondCopy = {});

} // namespace halvoren
