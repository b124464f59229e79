// The served-file store, media types by extension, the activity clock and the
// idle monitor that ends a companion nobody talks to.
#include "service/files.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/fileinfo.hpp"
#include "platform/mimetypes.hpp"
#include "platform/paths.hpp"

#include <condition_variable>
#include <thread>

namespace halvoren {

void fileStore::add(fileEntry entry) {
    std::lock_guard lock(mu);
    files.push_back(std::move(entry));
}

std::vector<fileEntry> fileStore::snapshot() const {
    std::lock_guard lock(mu);
    return std::vector<fileEntry>(files.begin(), files.end());
}

std::int64_t fileStore::count() const {
    std::lock_guard lock(mu);
    return static_cast<std::int64_t>(files.size());
}

void idleWatch::touch() {
    std::lock_guard lock(mu);
    lastSeen = now();
}

idleWatch::clock::duration idleWatch::idleFor() const {
    std::lock_guard lock(mu);
    return now() - lastSeen;
}

const std::array<mediaTypeRow, 29> mediaTypes = {{
    // The known extensions. Their text types carry no charset parameter.
    {".pdf", "application/pdf", true},
    {".txt", "text/plain", true},
    {".log", "text/plain", true},
    {".md", "text/markdown", true},
    {".json", "application/json", true},
    {".csv", "text/csv", true},
    {".png", "image/png", true},
    {".jpg", "image/jpeg", true},
    {".jpeg", "image/jpeg", true},
    {".gif", "image/gif", true},
    {".webp", "image/webp", true},
    {".svg", "image/svg+xml", true},
    {".mp4", "video/mp4", true},
    {".webm", "video/webm", true},
    {".mp3", "audio/mpeg", true},
    {".wav", "audio/wav", true},
    {".ogg", "audio/ogg", true},
    {".ttf", "font/ttf", true},
    {".otf", "font/otf", true},
    {".woff", "font/woff", true},
    {".woff2", "font/woff2", true},
    // Behind the system's entries.
    {".avif", "image/avif", false},
    {".css", "text/css; charset=utf-8", false},
    {".htm", "text/html; charset=utf-8", false},
    {".html", "text/html; charset=utf-8", false},
    {".js", "text/javascript; charset=utf-8", false},
    {".mjs", "text/javascript; charset=utf-8", false},
    {".wasm", "application/wasm", false},
    {".xml", "text/xml; charset=utf-8", false},
}};

const mediaTypeRow* findMediaType(std::string_view extension) {
    for (const mediaTypeRow& row : mediaTypes) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

std::string_view fileExtension(std::string_view filePath) {
    for (std::size_t i = filePath.size(); i-- > 0;) {
        const char c = filePath[i];
        if (c == '/' || c == '\\') return {};
        if (c == '.') return filePath.substr(i);
    }
    return {};
}

namespace {

// Simple lower-case mapping for the scripts that appear in file names in
// practice: ASCII, Latin-1, Latin Extended-A/B and Additional, Greek,
// Cyrillic, fullwidth Latin and the letter-like Kelvin and Angstrom signs.
char32_t lowerRune(char32_t r) {
    const auto evenToOdd = [&](char32_t first, char32_t last) { return r >= first && r <= last && (r - first) % 2 == 0; };
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if (evenToOdd(0x100, 0x12F) || evenToOdd(0x132, 0x137) || evenToOdd(0x14A, 0x177)) return r + 1;
    if ((r >= 0x139 && r <= 0x148 && r % 2 == 1) || (r >= 0x179 && r <= 0x17E && r % 2 == 1)) return r + 1;
    if ((r >= 0x1CD && r <= 0x1DC && r % 2 == 1)) return r + 1;
    if (evenToOdd(0x1DE, 0x1EF) || evenToOdd(0x1F8, 0x21F) || evenToOdd(0x222, 0x233)) return r + 1;
    if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if (evenToOdd(0x3D8, 0x3EF)) return r + 1;
    if (r >= 0x400 && r <= 0x40F) return r + 0x50;
    if (r >= 0x410 && r <= 0x42F) return r + 0x20;
    if (evenToOdd(0x460, 0x481) || evenToOdd(0x48A, 0x4BF) || evenToOdd(0x4D0, 0x52F)) return r + 1;
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE && r % 2 == 1) return r + 1;
    if (evenToOdd(0x1E00, 0x1E95) || evenToOdd(0x1EA0, 0x1EFF)) return r + 1;
    if (r == 0x1E9E) return 0xDF;
    if (r == 0x212A) return 'k';
    if (r == 0x212B) return 0xE5;
    if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
    return r;
}

} // namespace

std::string lowerCaseText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const decodedRune d = decodeRune(s, i);
        if (d.valid) appendRune(out, lowerRune(d.rune));
        else out.push_back(s[i]);
        i += d.size;
    }
    return out;
}

std::string detectContentType(std::string_view filePath) {
    const std::string_view raw = fileExtension(filePath);
    if (raw.empty()) return "application/octet-stream";
    const std::string ext = lowerCaseText(raw);
    const mediaTypeRow* row = findMediaType(ext);
    if (row != nullptr && row->known) return std::string(row->type);
    std::string system = platform::systemContentType(ext);
    if (!system.empty()) return system;
    if (row != nullptr) return std::string(row->type);
    return "application/octet-stream";
}

result<fileEntry> loadFileEntry(const std::string& p) {
    // The system calls would take the path only up to the NUL, and so find
    // another file than the one named.
    if (p.find('\0') != std::string::npos) return errorf("%q names no file: it contains a NUL byte", p);
    auto absolute = platform::makeAbsolute(p);
    if (!absolute) return errorf("resolving %q: %w", p, absolute.err());
    const std::string& path = *absolute;
    const auto info = platform::statFile(path);
    if (!info) return wrapf("cannot read %q: %w", path, info.err());
    if (info->isFolder) return errorf("%q is a directory, NORV only serves individual files", path);
    // A pipe or device would never end, or never answer, when read.
    if (info->isSpecial) return errorf("%q is not a regular file, NORV only serves individual files", path);
    return fileEntry{path, platform::baseName(path), info->size, detectContentType(path)};
}

void startIdleMonitor(std::shared_ptr<idleWatch> idle, std::function<void()> quit, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds period) {
    // The monitor lives until it has called quit; a run that never idles out
    // keeps it sleeping until the process ends.
    std::thread([idle = std::move(idle), quit = std::move(quit), timeout, period] {
        using steady = std::chrono::steady_clock;
        auto next = steady::now() + period;
        for (;;) {
            std::this_thread::sleep_until(next);
            // Ticks that were missed while the monitor was late are dropped,
            // not delivered one after another.
            const auto now = steady::now();
            next += period;
            while (next <= now) next += period;
            if (idle->idleFor() > timeout) {
                logf("idle for %s, shutting down", timeout);
                quit();
                return;
            }
        }
    }).detach();
}

} // namespace halvoren
