#!/usr/bin/env python3
"""Writes the C++ source that holds the companion's icon on the Linux desktop,
made from the PNG images in resources/icons (cmake/desktop-icons.cmake runs
it at build time):

- every image's file as it is, for the "Open with" registration to install
  into the user's icon theme;
- the pixels of the images up to --largest-pixmap pixels, for tray hosts
  that take the StatusNotifierItem's IconPixmap rather than its IconName:
  ARGB32 in network byte order (A, R, G, B), row by row from the top.

Usage: desktop-icons.py --output FILE --largest-pixmap N IMAGE.png...

Only what the images in the repository are is read: square, 8 bits per
channel, RGB or RGBA, not interlaced. Anything else stops the build with
the image's name and what is wrong with it."""

import argparse
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class BadImage(Exception):
    pass


def chunks(data):
    """(type, body) of each chunk up to IEND, with lengths and CRCs checked."""
    if data[:8] != SIGNATURE:
        raise BadImage("not a PNG image")
    pos = 8
    while True:
        if pos + 12 > len(data):
            raise BadImage("ends before IEND")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise BadImage("chunk %r runs past the end" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise BadImage("chunk %r fails its CRC" % kind)
        yield kind, body
        if kind == b"IEND":
            return
        pos += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    """(size, ARGB32 bytes) of a square PNG image."""
    header, compressed = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    if header is None:
        raise BadImage("no IHDR")
    width, height, depth, colour, compression, filtering, interlace = header
    if width != height or width == 0:
        raise BadImage("%dx%d is not a square" % (width, height))
    if depth != 8 or colour not in (2, 6) or compression != 0 or filtering != 0 or interlace != 0:
        raise BadImage("only 8-bit RGB or RGBA images without interlacing are taken")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(compressed)
    if len(raw) != (stride + 1) * height:
        raise BadImage("%d bytes of image data, not %d" % (len(raw), (stride + 1) * height))

    # Each row starts with its filter type (PNG, section 9: filtering).
    out = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            a = row[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 0:
                add = 0
            elif kind == 1:
                add = a
            elif kind == 2:
                add = b
            elif kind == 3:
                add = (a + b) // 2
            elif kind == 4:
                add = paeth(a, b, c)
            else:
                raise BadImage("row %d has filter %d" % (y, kind))
            row[x] = (row[x] + add) & 0xFF
        for x in range(0, stride, channels):
            alpha = row[x + 3] if channels == 4 else 0xFF
            out += bytes((alpha, row[x], row[x + 1], row[x + 2]))
        previous = row
    return width, bytes(out)


def c_array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "const unsigned char %s[] = {\n%s\n};\n" % (name, "\n".join(lines))


def source(images, largest_pixmap):
    """The C++ source for [(size, file bytes, ARGB bytes)], smallest first."""
    arrays, files, pixmaps = [], [], []
    for size, png, argb in images:
        arrays.append(c_array("file%d" % size, png))
        files.append("{%d, bytes(file%d, sizeof file%d)}" % (size, size, size))
        if size <= largest_pixmap:
            arrays.append(c_array("pixels%d" % size, argb))
            pixmaps.append("{%d, bytes(pixels%d, sizeof pixels%d)}" % (size, size, size))
    return """// The icon on the Linux desktop, made by the build from resources/icons
// (cmake/desktop-icons.py): the image files and the tray's pixmaps.
#include "platform/linux/iconimages.hpp"

namespace halvoren::platform {

namespace {

%s
std::string_view bytes(const unsigned char* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

} // namespace

std::span<const iconImage> iconFiles() {
    static const iconImage images[] = {
        %s,
    };
    return images;
}

std::span<const iconImage> iconPixmaps() {
    static const iconImage images[] = {
        %s,
    };
    return images;
}

} // namespace halvoren::platform
""" % ("\n".join(arrays), ",\n        ".join(files), ",\n        ".join(pixmaps))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--largest-pixmap", type=int, required=True)
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()

    images = []
    for path in args.images:
        with open(path, "rb") as f:
            png = f.read()
        try:
            size, argb = decode(png)
        except (BadImage, zlib.error) as e:
            sys.exit("%s: %s" % (path, e))
        images.append((size, png, argb))
    images.sort()
    sizes = [size for size, _, _ in images]
    if len(set(sizes)) != len(sizes):
        sys.exit("two images of one size among %s" % " ".join(args.images))
    if not any(size <= args.largest_pixmap for size in sizes):
        sys.exit("no image of at most %d pixels for the tray" % args.largest_pixmap)

    with open(args.output, "w", encoding="utf-8") as f:
        f.write(source(images, args.largest_pixmap))


if __name__ == "__main__":
    main()
