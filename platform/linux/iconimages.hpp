// The program's icon on the Linux desktop, built into the program: the build
// makes these from the images in resources/icons (cmake/desktop-icons.cmake),
// so no image is decoded at run time.
#pragma once

#include <span>
#include <string_view>

namespace halvoren::platform {

struct iconImage {
    int size = 0; // width and height in pixels
    std::string_view bytes;
};

// The PNG files of every size, smallest first, byte for byte as in
// resources/icons: what the "Open with" registration installs into the
// user's icon theme.
std::span<const iconImage> iconFiles();

// The smaller sizes as pixels, smallest first: ARGB32 in network byte order
// (A, R, G, B), row by row from the top, as a StatusNotifierItem's
// IconPixmap carries them to hosts that do not look the icon up by name.
std::span<const iconImage> iconPixmaps();

} // namespace halvoren::platform
