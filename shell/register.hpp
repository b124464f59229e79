// The per-user "Open with" registration for PDF files.
#pragma once

#include <string>

namespace halvoren {

inline constexpr const char* appKeyPath = "Software\\Classes\\Applications\\Halvoren-Companion.exe";

// The command Windows runs for a chosen file: "EXE" "%1".
std::string openCommandFor(const std::string& exePath);

// Writes the three values that offer the running executable under "Open
// with" for .pdf, overwriting what stands there. Reports only to the log.
// Does nothing on a system without a registry.
void registerFileAssociation();

} // namespace halvoren
