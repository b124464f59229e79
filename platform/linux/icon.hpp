// The tray icon's images for the Linux desktop: the PNG images inside the ICO
// bytes, and their pixels in the form StatusNotifierItem hosts take.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::platform {

struct icoImage {
    int size = 0;         // width and height in pixels
    std::string_view png; // the image's PNG bytes, inside the ICO bytes
};

// The PNG images of an ICO file, in directory order. Entries that are not
// square PNG images, or that lie outside the bytes, are skipped.
std::vector<icoImage> icoImages(std::string_view ico);

// A decoded image: ARGB32 pixels, each in network byte order (A, R, G, B),
// row by row from the top, as the StatusNotifierItem IconPixmap carries them.
struct argbImage {
    int width = 0;
    int height = 0;
    std::string pixels;
};

// Decodes a non-interlaced 8-bit RGBA or RGB PNG image.
result<argbImage> decodePng(std::string_view png);

// The raw bytes of a zlib stream (RFC 1950 around RFC 1951 deflate data).
result<std::string> inflateZlib(std::string_view data);

} // namespace halvoren::platform
