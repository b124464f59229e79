#!/usr/bin/env python3
"""Draws the companion's icon as the PNG images the build takes it from.

The artwork is a rounded square in the brand colour holding a white page
with a folded corner and an arrow leaving it (a file handed on). It is drawn
with signed distances, so every size is anti-aliased without supersampling.

Usage: make-icons.py [--check]

Writes resources/icons/icon-16.png ... icon-256.png, the seven RGBA images.
The build makes the icon's containers from those files (cmake/icons.cmake):
the tray icon's ICO bytes and the executable's icon group, and for the Linux
desktop the images and the tray's pixmaps as data (cmake/desktop-icons.cmake),
so all of them always describe the very images in the repository. An image
is up to date when its decoded pixels are the artwork this script draws
(another zlib may compress the same pixels differently); images that are up
to date are left alone. With --check nothing is written and the exit status
tells whether every image is up to date.
"""

import math
import os
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]

BRAND_TOP = (0x1A, 0x8C, 0x82)
BRAND_BOTTOM = (0x0E, 0x5E, 0x6F)
WHITE = (0xFF, 0xFF, 0xFF)
FOLD = (0xC9, 0xE6, 0xE2)


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance from (px, py) to a box centred at (cx, cy)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def half_plane(px, py, nx, ny, c):
    """Signed distance to the half plane nx*x + ny*y <= c (n of unit length)."""
    return nx * px + ny * py - c


def segment(px, py, ax, ay, bx, by):
    """Distance from (px, py) to the segment from a to b."""
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def coverage(distance_px):
    """Fraction of a pixel covered by a shape, from its distance in pixels."""
    return min(max(0.5 - distance_px, 0.0), 1.0)


def over(dst, colour, alpha):
    """Straight-alpha 'over' of a colour with alpha onto an RGBA float pixel."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda c, d: (c * alpha + d * a * (1.0 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def draw(size):
    """The artwork at size x size pixels, as rows of RGBA bytes."""
    s = float(size)
    # Small sizes get a thicker stroke and no inner detail, so they stay crisp.
    small = size <= 24
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            # Pixel centre in unit coordinates (0..1 across the image).
            u = (x + 0.5) / s
            v = (y + 0.5) / s
            px = lambda d: d * s  # unit distance to pixels
            pixel = (0.0, 0.0, 0.0, 0.0)

            # Background: rounded square with a gentle vertical gradient.
            d_bg = rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.2)
            a_bg = coverage(px(d_bg))
            if a_bg > 0.0:
                t = min(max(v, 0.0), 1.0)
                brand = tuple(BRAND_TOP[i] + (BRAND_BOTTOM[i] - BRAND_TOP[i]) * t for i in range(3))
                pixel = over(pixel, brand, a_bg)

            # The page: a rounded box with its top-right corner cut off.
            page_l, page_r, page_t, page_b = 0.24, 0.66, 0.18, 0.82
            cut = 0.14
            d_box = rounded_box(u, v, (page_l + page_r) / 2, (page_t + page_b) / 2,
                                (page_r - page_l) / 2, (page_b - page_t) / 2, 0.04)
            # The cut: x - y <= page_r - cut - page_t, as a unit half plane.
            k = 1.0 / math.sqrt(2.0)
            d_cut = half_plane(u, v, k, -k, k * (page_r - cut - page_t))
            d_page = max(d_box, d_cut)
            pixel = over(pixel, WHITE, coverage(px(d_page)))

            # The folded corner: a triangle under the cut.
            d_fold = max(d_cut, half_plane(u, v, -1.0, 0.0, -(page_r - cut)),
                         half_plane(u, v, 0.0, 1.0, page_t + cut))
            pixel = over(pixel, FOLD, coverage(px(d_fold)))

            # Text lines on the page, in the brand colour.
            if not small:
                for line_y, line_r in ((0.34, 0.54), (0.44, 0.54), (0.54, 0.46)):
                    d_line = rounded_box(u, v, (0.32 + line_r) / 2, line_y, (line_r - 0.32) / 2, 0.025, 0.025)
                    pixel = over(pixel, BRAND_BOTTOM, coverage(px(d_line)))

            # The arrow leaving the page to the right: a white shaft and head
            # with a brand-coloured outline so it reads over the page edge.
            width = 0.07 if small else 0.045
            shaft = segment(u, v, 0.48, 0.70, 0.80, 0.70)
            head_a = segment(u, v, 0.80, 0.70, 0.71, 0.61)
            head_b = segment(u, v, 0.80, 0.70, 0.71, 0.79)
            d_arrow = min(shaft, head_a, head_b) - width
            pixel = over(pixel, BRAND_BOTTOM, coverage(px(d_arrow - 0.03)))
            pixel = over(pixel, WHITE, coverage(px(d_arrow)))

            r, g, b, a = pixel
            row += bytes((round(r), round(g), round(b), round(a * 255.0)))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(size, rows):
    """An RGBA, 8 bits per component, non-interlaced PNG."""
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def decode_png(data):
    """(width, height, RGBA rows) of an 8-bit RGBA non-interlaced PNG, or None
    for anything else or anything damaged."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    pos, header, idat = 8, None, b""
    while pos + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or data[pos + 8 + length:pos + 12 + length] != \
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF):
            return None
        pos += 12 + length
        if kind == b"IHDR" and length == 13:
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if pos != len(data) or header is None or header[2:] != (8, 6, 0, 0, 0):
        return None
    width, height = header[0], header[1]
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        return None
    stride = width * 4
    if len(raw) != height * (stride + 1):
        return None
    rows, prev = [], bytes(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            else:
                return None
            cur[i] = (cur[i] + pred) & 0xFF
        prev = bytes(cur)
        rows.append(prev)
    return width, height, rows


def same_art(current, size, rows):
    """Whether PNG bytes hold exactly this drawing."""
    return decode_png(current) == (size, size, rows)


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] and not check:
        sys.exit("usage: make-icons.py [--check]")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    art = {size: draw(size) for size in SIZES}

    def read(name):
        try:
            with open(os.path.join(root, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    outputs, stale = {}, []
    for size in SIZES:
        name = os.path.join("resources", "icons", "icon-%d.png" % size)
        current = read(name)
        if current is None or not same_art(current, size, art[size]):
            stale.append(name)
            outputs[name] = encode_png(size, art[size])

    if check:
        if stale:
            sys.exit("make-icons.py: these differ from what the script draws: " + ", ".join(stale))
        return
    for name, data in outputs.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
