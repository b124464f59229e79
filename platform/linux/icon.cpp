// ICO directory reading, zlib inflating and PNG decoding, just enough for the
// program's own icon images. Every length is checked against the input.
#include "platform/linux/icon.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace halvoren::platform {

namespace {

// Turns icon bytes into pixels in three layers. icoImages finds the PNG images in an ICO
// directory; decodePng walks a PNG's chunks, joins the compressed parts, has inflateZlib expand
// them, then undoes the row filters and reorders the channels. inflateZlib runs block after block
// over one bitReader and one output string, which is also the history that back-references copy
// from, so the blocks must be decoded in order. Malformed zlib or PNG data comes back as an error,
// while unusable ICO entries are left out.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return std::uint8_t(b[at]) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// PNG and the Adler-32 sum store numbers high byte first, unlike ICO and stored blocks. Like the
// two readers above it checks no range, so callers first make sure that the bytes are there. The
// casts to uint8_t keep bytes from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

// Deflate decoding after RFC 1951, with canonical Huffman codes decoded a bit
// at a time (the images are small, so speed does not matter).
struct bitReader {
    std::string_view in;
    std::size_t pos = 0;
    std::uint32_t bitBuf = 0;
    int bitCount = 0;
    bool overrun = false;

    int bits(int need) {
        std::uint32_t val = bitBuf;
        while (bitCount < need) {
            if (pos >= in.size()) {
                // The flag is never cleared, and the 0 returned here looks like real data, so
                // callers must test overrun before they trust what they read.
                overrun = true;
                return 0;
            }
            val |= std::uint32_t(std::uint8_t(in[pos++])) << bitCount;
            bitCount += 8;
        }
        bitBuf = val >> need;
        bitCount -= need;
        return int(val & ((1u << need) - 1));
    }
};

constexpr int maxBits = 15;

// A canonical code needs no stored code words: count holds how many codes have each length, and
// symbol lists the symbols by length and then by value.
struct huffman {
    std::array<short, maxBits + 1> count{};
    std::array<short, 288> symbol{};
};

// Builds the decoding table from code lengths; false for an over-subscribed
// set (an incomplete one is allowed, as RFC 1951 permits a single code).
bool buildHuffman(huffman& h, const short* lengths, int n) {
    h.count.fill(0);
    for (int i = 0; i < n; ++i) h.count[lengths[i]]++;
    // With no codes at all the table is accepted, and decodeSymbol then finds nothing and returns
    // -1. A block made of literals alone may have such a distance table.
    if (h.count[0] == n) return true;
    // left is the number of unused codes at the current length. It doubles with each bit: the 30
    // fixed distance codes of 5 bits leave 32 - 30 = 2, while three codes of 1 bit would give 2 -
    // 3 = -1 and are refused.
    int left = 1;
    for (int len = 1; len <= maxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return false;
    }
    std::array<short, maxBits + 1> offs{};
    // Each length's symbols start where the shorter ones end. Lengths 2, 1, 2 for symbols 0, 1, 2
    // give the offsets 0 and 1 and the order 1, 0, 2.
    for (int len = 1; len < maxBits; ++len) offs[len + 1] = short(offs[len] + h.count[len]);
    for (int i = 0; i < n; ++i)
        if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = short(i);
    return true;
}

// first is the lowest code of the current length and index the place of its symbol. With the order
// 1, 0, 2 above, the bits 1, 1 fail at length 1, then give code 3 with first 2 and index 1, so
// symbol[2], which is 2. Returns -1 if no code matches within 15 bits or the input ends.
int decodeSymbol(bitReader& r, const huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= maxBits; ++len) {
        code |= r.bits(1);
        if (r.overrun) return -1;
        const int count = h.count[len];
        if (code - count < first) return h.symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// Base values and extra bit counts, indexed by symbol. Length symbol 265 is index 8: base 11 and
// one extra bit, so 11 or 12.
constexpr short lengthBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr short lengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr short distBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                              193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr short distExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

fault inflateCodes(bitReader& r, std::string& out, const huffman& lencode, const huffman& distcode) {
    for (;;) {
        int sym = decodeSymbol(r, lencode);
        if (r.overrun) return error{"inflate: data ends early"};
        if (sym < 0) return error{"inflate: bad literal/length code"};
        if (sym < 256) {
            out += char(sym);
            continue;
        }
        if (sym == 256) return std::nullopt;
        sym -= 257;
        // The fixed table also has codes for 286 and 287, which would index past the 29 entries of
        // the length tables.
        if (sym >= 29) return error{"inflate: bad length symbol"};
        const int len = lengthBase[sym] + r.bits(lengthExtra[sym]);
        const int dsym = decodeSymbol(r, distcode);
        if (dsym < 0 || dsym >= 30) return error{"inflate: bad distance code"};
        const std::size_t dist = std::size_t(distBase[dsym] + r.bits(distExtra[dsym]));
        if (r.overrun) return error{"inflate: data ends early"};
        if (dist > out.size()) return error{"inflate: distance too far back"};
        // Copied byte by byte because the source may overlap what is being written: after "a",
        // distance 1 and length 4 append "aaaa". The string grows with each step, so the same
        // distance moves the source along.
        for (int i = 0; i < len; ++i) out += out[out.size() - dist];
    }
}

fault inflateDynamic(bitReader& r, std::string& out) {
    static constexpr short order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlen = r.bits(5) + 257, ndist = r.bits(5) + 1, ncode = r.bits(4) + 4;
    if (nlen > 286 || ndist > 30) return error{"inflate: bad code counts"};
    // Used twice: first for the 19 code-length lengths, then overwritten from the start by at
    // least 258 real ones. At most 286 + 30 = 316 are written.
    short lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[order[i]] = short(r.bits(3));
    huffman lencode, distcode;
    if (!buildHuffman(lencode, lengths, 19)) return error{"inflate: bad code-length codes"};
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them; they are split only after the loop.
    for (int i = 0; i < nlen + ndist;) {
        int sym = decodeSymbol(r, lencode);
        if (sym < 0) return error{"inflate: bad code-length code"};
        if (sym < 16) {
            lengths[i++] = short(sym);
            continue;
        }
        short value = 0;
        int repeat;
        if (sym == 16) {
            if (i == 0) return error{"inflate: repeat with no length"};
            value = lengths[i - 1];
            repeat = 3 + r.bits(2);
        } else if (sym == 17) {
            repeat = 3 + r.bits(3);
        } else {
            repeat = 11 + r.bits(7);
        }
        if (i + repeat > nlen + ndist) return error{"inflate: too many lengths"};
        while (repeat--) lengths[i++] = value;
    }
    if (r.overrun) return error{"inflate: data ends early"};
    if (lengths[256] == 0) return error{"inflate: no end-of-block code"};
    if (!buildHuffman(lencode, lengths, nlen) || !buildHuffman(distcode, lengths + nlen, ndist))
        return error{"inflate: bad literal/length or distance codes"};
    return inflateCodes(r, out, lencode, distcode);
}

fault inflateFixed(bitReader& r, std::string& out) {
    // Built once, on first use, and then shared read-only.
    static const auto tables = [] {
        std::pair<huffman, huffman> t;
        short lengths[288];
        int i = 0;
        for (; i < 144; ++i) lengths[i] = 8;
        for (; i < 256; ++i) lengths[i] = 9;
        for (; i < 280; ++i) lengths[i] = 7;
        for (; i < 288; ++i) lengths[i] = 8;
        buildHuffman(t.first, lengths, 288);
        for (i = 0; i < 30; ++i) lengths[i] = 5;
        buildHuffman(t.second, lengths, 30);
        return t;
    }();
    return inflateCodes(r, out, tables.first, tables.second);
}

fault inflateStored(bitReader& r, std::string& out) {
    // The leftover bits belong to the byte before pos, so dropping them leaves pos at the next
    // whole byte.
    r.bitBuf = 0; // a stored block starts on a byte boundary
    r.bitCount = 0;
    if (r.pos + 4 > r.in.size()) return error{"inflate: data ends early"};
    const std::uint32_t len = le16(r.in, r.pos), nlen = le16(r.in, r.pos + 2);
    r.pos += 4;
    // The second number is the complement of the first: length 5 goes with 0xfffa. The mask
    // removes the high bits that ~ sets in the 32-bit value.
    if (len != (~nlen & 0xffff)) return error{"inflate: bad stored block length"};
    if (r.pos + len > r.in.size()) return error{"inflate: data ends early"};
    out.append(r.in.substr(r.pos, len));
    r.pos += len;
    return std::nullopt;
}

// Picks the neighbour closest to a + b - c, ties going to a, then b. For a = 10, b = 20, c = 12
// the estimate is 18, the differences are 8, 2 and 6, and b is taken.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

} // namespace

std::vector<icoImage> icoImages(std::string_view ico) {
    std::vector<icoImage> images;
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return images;
    const std::size_t count = le16(ico, 4);
    static constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        if (entry + 16 > ico.size()) break;
        // The directory has one byte for each side, so 256 is written as 0.
        const int width = std::uint8_t(ico[entry]) == 0 ? 256 : std::uint8_t(ico[entry]);
        const int height = std::uint8_t(ico[entry + 1]) == 0 ? 256 : std::uint8_t(ico[entry + 1]);
        const std::size_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
        // The offset is tested first, so the subtraction cannot wrap below zero, and size is
        // compared without a sum that might overflow.
        if (width != height || offset > ico.size() || size > ico.size() - offset) continue;
        const std::string_view png = ico.substr(offset, size);
        if (png.substr(0, 8) != pngSignature) continue;
        images.push_back({width, png});
    }
    return images;
}

result<std::string> inflateZlib(std::string_view data) {
    // RFC 1950: CMF and FLG, deflate with a window of at most 32 KiB, no
    // preset dictionary, and the Adler-32 sum of the output at the end.
    if (data.size() < 2) return error{"inflate: no zlib header"};
    const unsigned cmf = std::uint8_t(data[0]), flg = std::uint8_t(data[1]);
    // The two bytes as one number must be divisible by 31: 0x78 0x9c is 30876, or 31 * 996.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0)
        return error{"inflate: bad zlib header"};
    bitReader r{data.substr(2)};
    std::string out;
    int last = 0;
    do {
        last = r.bits(1);
        const int type = r.bits(2);
        if (r.overrun) return error{"inflate: data ends early"};
        fault f;
        if (type == 0) f = inflateStored(r, out);
        else if (type == 1) f = inflateFixed(r, out);
        else if (type == 2) f = inflateDynamic(r, out);
        else f = error{"inflate: bad block type"};
        if (f) return *f;
        if (r.overrun) return error{"inflate: data ends early"};
    } while (!last);
    if (r.pos + 4 > r.in.size()) return error{"inflate: no Adler-32 check"};
    // Both sums stay below 65521, so each fits its 16-bit half of the check. For the single byte
    // 97, a and b are both 98.
    std::uint32_t a = 1, b = 0;
    for (char c : out) {
        a = (a + std::uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    if (be32(r.in, r.pos) != (b << 16 | a)) return error{"inflate: Adler-32 check failed"};
    return out;
}

result<argbImage> decodePng(std::string_view png) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (png.substr(0, 8) != signature) return error{"png: not a PNG image"};
    std::size_t pos = 8;
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::string compressed;
    bool sawHeader = false;
    // 12 is the size of a chunk without its body: length, type and CRC, 4 bytes each. It also
    // keeps the subtraction in the length check from wrapping.
    while (pos + 12 <= png.size()) {
        const std::uint32_t len = be32(png, pos);
        const std::string_view type = png.substr(pos + 4, 4);
        if (len > png.size() - pos - 12) return error{"png: chunk runs past the end"};
        const std::string_view body = png.substr(pos + 8, len);
        pos += 12 + len;
        if (type == "IHDR") {
            if (len != 13) return error{"png: bad header"};
            width = be32(body, 0);
            height = be32(body, 4);
            const int depth = std::uint8_t(body[8]), colour = std::uint8_t(body[9]);
            const int interlace = std::uint8_t(body[12]);
            if (depth != 8 || (colour != 6 && colour != 2) || interlace != 0)
                return error{"png: only 8-bit RGB(A) images without interlacing are supported"};
            if (width == 0 || height == 0 || width > 1024 || height > 1024) return error{"png: bad image size"};
            channels = colour == 6 ? 4 : 3;
            sawHeader = true;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks at any byte, so they are
            // joined before inflating.
            compressed.append(body);
        } else if (type == "IEND") {
            break;
        }
    }
    if (!sawHeader) return error{"png: no header"};
    result<std::string> raw = inflateZlib(compressed);
    if (!raw) return raw.err();
    const std::size_t stride = std::size_t(width) * channels;
    // Each row has a filter byte before its pixels: 32 RGBA pixels take 129 bytes, not 128.
    if (raw->size() < (stride + 1) * height) return error{"png: image data too short"};

    // Undo the per-row filters (None, Sub, Up, Average, Paeth) in place.
    std::string& data = *raw;
    auto at = [&](std::size_t row, std::size_t col) -> std::uint8_t {
        return std::uint8_t(data[row * (stride + 1) + 1 + col]);
    };
    for (std::size_t y = 0; y < height; ++y) {
        const int filter = std::uint8_t(data[y * (stride + 1)]);
        for (std::size_t x = 0; x < stride; ++x) {
            // a is the same channel of the pixel to the left, b the byte above and c the one above
            // a; outside the image they count as 0. Going down and to the right means that all
            // three are already unfiltered when they are read.
            const int a = x >= std::size_t(channels) ? at(y, x - channels) : 0;
            const int b = y > 0 ? at(y - 1, x) : 0;
            const int c = (y > 0 && x >= std::size_t(channels)) ? at(y - 1, x - channels) : 0;
            int add;
            switch (filter) {
            case 0: add = 0; break;
            case 1: add = a; break;
            case 2: add = b; break;
            case 3: add = (a + b) / 2; break;
            case 4: add = paeth(a, b, c); break;
            default: return error{"png: bad row filter"};
            }
            char& byte = data[y * (stride + 1) + 1 + x];
            // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
            byte = char(std::uint8_t(std::uint8_t(byte) + add));
        }
    }

    argbImage image{int(width), int(height), {}};
    image.pixels.resize(std::size_t(width) * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            char* out = &image.pixels[(y * width + x) * 4];
            // Alpha moves from last to first, and RGB images, which have none, become fully
            // opaque.
            out[0] = channels == 4 ? char(at(y, x * 4 + 3)) : char(0xff);
            out[1] = char(at(y, x * channels));
            out[2] = char(at(y, x * channels + 1));
            out[3] = char(at(y, x * channels + 2));
        }
    }
    return image;
}

} // namespace halvoren::platform
