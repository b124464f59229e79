// The per-user "Open with" registration for PDF files.
#pragma once

#include <string>

namespace halvoren {

inline constexpr const char* appKeyPath = "Software\\Classes\\Applications\\Halvoren-Companion.exe";

// The command Windows runs for a chosen file: "EXE" "%1".
std::string openCommandFor(const std::string& exePath);

// Offers the running executable under "Open with" for .pdf, overwriting
// what stands there: the three registry values on Windows, the desktop entry
// and icon on Linux. Reports only to the log.
void registerFileAssociation();

} // namespace halvoren
