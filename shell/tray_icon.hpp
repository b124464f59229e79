// The tray icon: seven PNG images in one ICO container, made by the build
// from the images in resources/icons.
#pragma once

#include <string_view>

namespace halvoren {

// The ICO bytes (`iconBytes`): a 6-byte header, seven 16-byte entries from
// 16 to 256 pixels, then the PNG images back to back from offset 118.
std::string_view trayIconBytes();

} // namespace halvoren
