// The per-user "Open with" registration for PDF files.
#pragma once

#include "platform/openwith.hpp"

namespace halvoren {

// The command Windows runs for a chosen file: "EXE" "%1".
using platform::openCommandFor;

// Offers the running executable under "Open with" for .pdf, overwriting
// what stands there: the three registry values on Windows, the desktop entry
// and icon on Linux. Reports only to the log.
void registerFileAssociation();

} // namespace halvoren
