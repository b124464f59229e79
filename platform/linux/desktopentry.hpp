// The text and the places of the companion's desktop entry and icons.
#pragma once

#include "platform/openwith.hpp"

#include <string>

namespace halvoren::platform {

// The entry's and the icon's name: halvoren-companion.desktop, and
// halvoren-companion.png in each size folder of the hicolor theme.
inline constexpr const char* desktopEntryId = "halvoren-companion";

// The folder of icon themes under an XDG data folder (`dataFolder`/icons):
// the entry's icon goes into the hicolor theme there, as
// hicolor/NxN/apps/halvoren-companion.png.
std::string iconThemesFolder(const std::string& dataFolder);

// The text of the entry: a [Desktop Entry] group that the desktop lists under
// "Open with" for PDFs, version 1.5 of the desktop-file format.
std::string desktopEntryText(const openWithEntry& entry);

// A mimeinfo.cache text with `entryFile` listed for `mimeType`; every other
// line stays as it was.
std::string mimeCacheWith(const std::string& cache, const std::string& mimeType, const std::string& entryFile);

// The Exec value for starting `exePath` with one file: the path quoted and
// escaped, then "%f".
std::string execValue(const std::string& exePath);

} // namespace halvoren::platform
