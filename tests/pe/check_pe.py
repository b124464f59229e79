#!/usr/bin/env python3
"""Checks the Windows executable's header, imports and resources.

Usage: check_pe.py [--resources-only | --signed-from UNSIGNED] EXE BUILD_FOLDER

BUILD_FOLDER is the Windows build folder, whose CMakeCache.txt gives the
build settings. The icons must equal the PNG images in resources/icons, and
the version block holds the version in the file VERSION.
With --resources-only, EXE is an image that holds only the resources (linked
from the compiled resource script alone), and only they are checked.
With --signed-from, EXE is UNSIGNED with an Authenticode signature added:
it must hold the signature where the security directory says, and be
UNSIGNED in every other byte but the header's checksum and that directory.
Prints one line per check and exits non-zero when any fails.
"""

import os
import re
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_NEUTRAL, LANG_EN_US = 0, 1033
SIZES_LARGEST_FIRST = [256, 128, 64, 48, 32, 24, 16]

# Libraries that come with every Windows; anything else (libstdc++-6.dll,
# libwinpthread-1.dll, ...) would mean the static link failed.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "comdlg32.dll", "advapi32.dll",
    "ws2_32.dll", "mswsock.dll", "msvcrt.dll", "ole32.dll", "shlwapi.dll", "comctl32.dll",
    "crypt32.dll", "bcrypt.dll", "iphlpapi.dll", "userenv.dll", "ntdll.dll",
}

EXPECTED_MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <description>Serves local file(s) to {domain}&#39;s NORV utility over 127.0.0.1 only, and only while this is running.</description>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}}"/>
      <supportedOS Id="{{1f676c76-80e1-4239-95bb-83d0f6d0da78}}"/>
      <supportedOS Id="{{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}}"/>
      <supportedOS Id="{{35138b9a-5d96-4fbd-8e2d-a2440225f93a}}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">system</dpiAwareness>
    </windowsSettings>
  </application>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
</assembly>
"""

failures = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok or not detail else ": " + detail))
    if not ok:
        failures.append(name)


class Image:
    """The parts of a PE32+ file the checks read."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        (self.os_major, self.os_minor, _, _, self.subsys_major,
         self.subsys_minor) = struct.unpack_from("<HHHHHH", data, opt + 40)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        directories = opt + 112
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            _, vsize, vaddr, rsize, roffset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rsize), roffset))

        self.checksum_at = opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.security_at = directories + 8 * 4

    def certificate_table(self):
        """(file offset, size) of the attribute certificate table, (0, 0)
        when there is none. The security directory is the one entry that
        gives a file offset rather than an RVA: the table is not loaded."""
        return self.directories[4]

    def offset(self, rva):
        for vaddr, size, roffset in self.sections:
            if vaddr <= rva < vaddr + size:
                return roffset + rva - vaddr
        raise ValueError("RVA %#x lies in no section" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[1]
        names = []
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if lookup == 0 and name == 0 and first == 0:
                return names
            names.append(self.cstring(name))
            at += 20

    def resources(self):
        """{(type, name, language): bytes}; names are ints or strings."""
        root_rva, _ = self.directories[2]
        root = self.offset(root_rva)
        found = {}

        def entries(directory):
            _, _, _, _, named, ids = struct.unpack_from("<IIHHHH", self.data, directory)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                if name & 0x80000000:
                    at = root + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    name = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield name, target

        for rtype, t in entries(root):
            for rname, n in entries(root + (t & 0x7FFFFFFF)):
                for lang, leaf in entries(root + (n & 0x7FFFFFFF)):
                    data_rva, size, _, _ = struct.unpack_from("<IIII", self.data, root + leaf)
                    at = self.offset(data_rva)
                    found[(rtype, rname, lang)] = self.data[at:at + size]
        return found


def pe_checksum(data, checksum_at):
    """The PE header checksum: the file as 16-bit little-endian words, the
    checksum field itself left out, summed with the carries folded back in,
    plus the file's length."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    for (word,) in struct.iter_unpack("<H", data[checksum_at:checksum_at + 4]):
        total -= word
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def certificates(image):
    """The WIN_CERTIFICATE entries of the attribute certificate table as
    (revision, type, content), and a complaint about its layout or None."""
    at, size = image.certificate_table()
    data = image.data
    if at + size != len(data):
        return [], "the table at %#x, %d bytes, does not end the %d-byte file" % (at, size, len(data))
    if at % 8:
        return [], "the table at %#x is not 8-byte aligned" % at
    found = []
    end = at + size
    while at < end:
        length, revision, kind = struct.unpack_from("<IHH", data, at)
        if length < 8 or at + length > end:
            return found, "an entry of %d bytes at %#x" % (length, at)
        found.append((revision, kind, data[at + 8:at + length]))
        at += (length + 7) & ~7
    return found, None


def check_signed(image, unsigned):
    """EXE is UNSIGNED with a signature added, and nothing else changed."""
    at, size = image.certificate_table()
    check("security directory names a certificate table", at > 0 and size > 0, "%#x, %d bytes" % (at, size))
    if not (at > 0 and size > 0):
        return
    entries, problem = certificates(image)
    check("the certificate table ends the file, 8-byte aligned, and holds whole entries", problem is None,
          problem or "")
    # Revision 2.0, WIN_CERT_TYPE_PKCS_SIGNED_DATA: an Authenticode signature.
    check("one Authenticode entry (revision 0x0200, PKCS#7 signed data)",
          [(r, k) for r, k, _ in entries] == [(0x0200, 0x0002)], repr([(r, k) for r, k, _ in entries]))
    # Where the unsigned file's length is not a multiple of 8, the signer
    # pads it with zeros before the table.
    before = bytearray(image.data[:at])
    original = bytearray(unsigned.data) + b"\0" * (at - len(unsigned.data))
    for copy in (before, original):
        copy[image.checksum_at:image.checksum_at + 4] = b"\0" * 4
        copy[image.security_at:image.security_at + 8] = b"\0" * 8
    check("every byte before the table is the unsigned program's, but the checksum and security directory",
          before == original, "the unsigned program has %d bytes, the table starts at %d" % (len(unsigned.data), at))
    signed_version = image.resources().get((RT_VERSION, 1, LANG_EN_US))
    check("version block unchanged by signing",
          signed_version is not None and signed_version == unsigned.resources().get((RT_VERSION, 1, LANG_EN_US)))


def png_info(png):
    """(width, height, bit depth, colour type, interlace) from the IHDR chunk."""
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        return None
    width, height, depth, colour, _, _, interlace = struct.unpack_from(">IIBBBBB", png, 16)
    return width, height, depth, colour, interlace


def read_block(data, at):
    """One version-block node: (key, value bytes, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = read_block(data, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, end


# The resources the program must hold once, each in one language only: a
# second one (another language, another name) would leave Windows to pick one.
SINGLE_RESOURCES = [
    ("one icon group, APP in the neutral language", (RT_GROUP_ICON, "APP", LANG_NEUTRAL)),
    ("one version block, 1 in language 1033", (RT_VERSION, 1, LANG_EN_US)),
    ("one manifest, 1 in language 1033", (RT_MANIFEST, 1, LANG_EN_US)),
]


def single_resource_checks(res):
    """(name, ok, detail) per resource that must be the only one of its type."""
    out = []
    for name, key in SINGLE_RESOURCES:
        found = sorted((k for k in res if k[0] == key[0]), key=repr)
        out.append((name, found == [key], repr(found)))
    return out


def cache_setting(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    raise KeyError(name)


def xml_text(text):
    """`text` as the manifest writes it."""
    for plain, escaped in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ("'", "&#39;"), ('"', "&quot;")):
        text = text.replace(plain, escaped)
    return text


def check_header_and_imports(image):
    # Header.
    expected_checksum = pe_checksum(image.data, image.checksum_at)
    check("header checksum is the file's", image.checksum == expected_checksum,
          "%#x in the header, %#x computed" % (image.checksum, expected_checksum))
    check("PE32+ image", image.magic == 0x20B, "magic %#x" % image.magic)
    check("machine AMD64", image.machine == 0x8664, "machine %#x" % image.machine)
    check("large-address aware", image.characteristics & 0x20 != 0)
    check("GUI subsystem", image.subsystem == 2, "subsystem %d" % image.subsystem)
    check("OS version 6.1", (image.os_major, image.os_minor) == (6, 1),
          "%d.%d" % (image.os_major, image.os_minor))
    check("subsystem version 6.1", (image.subsys_major, image.subsys_minor) == (6, 1),
          "%d.%d" % (image.subsys_major, image.subsys_minor))
    for flag, name in ((0x40, "DYNAMIC_BASE"), (0x20, "HIGH_ENTROPY_VA"), (0x100, "NX_COMPAT"),
                       (0x8000, "TERMINAL_SERVER_AWARE")):
        check("DllCharacteristics has " + name, image.dll_characteristics & flag != 0,
              "%#06x" % image.dll_characteristics)

    # Imports.
    dlls = image.imported_dlls()
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    check("imports only system DLLs", dlls and not foreign, "foreign: %s" % ", ".join(foreign))



def read_version(root):
    """The four numbers of the version in the file VERSION, tweak 0 if absent."""
    with open(os.path.join(root, "VERSION"), encoding="ascii") as f:
        numbers = [int(n) for n in f.readline().strip().split(".")]
    return tuple(numbers + [0] * (4 - len(numbers)))


def check_resources(image, pngs, version_numbers, domain, company, copyright_notice, resources_only):
    res = image.resources()
    for icon_id, size in enumerate(SIZES_LARGEST_FIRST, start=1):
        data = res.get((RT_ICON, icon_id, LANG_NEUTRAL))
        check("RT_ICON %d (neutral) is icon-%d.png byte for byte" % (icon_id, size), data == pngs[size],
              "missing" if data is None else "%d bytes differ from %d" % (len(data), len(pngs[size])))
        info = png_info(pngs[size])
        check("icon-%d.png is %dx%d RGBA 8-bit, not interlaced" % (size, size, size),
              info == (size, size, 8, 6, 0), repr(info))
    icons = sorted(k for k in res if k[0] == RT_ICON)
    check("exactly seven RT_ICONs", len(icons) == 7, repr(icons))
    for name, ok, detail in single_resource_checks(res):
        check(name, ok, detail)
    group = res.get((RT_GROUP_ICON, "APP", LANG_NEUTRAL), b"")
    expected_group = struct.pack("<HHH", 0, 1, 7) + b"".join(
        struct.pack("<BBBBHHIH", size % 256, size % 256, 0, 0, 0, 32, len(pngs[size]), icon_id)
        for icon_id, size in enumerate(SIZES_LARGEST_FIRST, start=1))
    check("icon group: 7 entries largest first, planes 0, 32 bpp, sizes and IDs", group == expected_group,
          group.hex())

    # The tray makes its icon from the icon group: the images are in the
    # program once, as its resources, and nowhere else.
    if not resources_only:
        for size in SIZES_LARGEST_FIRST:
            check("icon-%d.png is in the program once" % size, image.data.count(pngs[size]) == 1,
                  "%d copies" % image.data.count(pngs[size]))

    # Version block.
    version = res.get((RT_VERSION, 1, LANG_EN_US))
    check("RT_VERSION 1 in language 1033", version is not None, repr(sorted(k for k in res if k[0] == RT_VERSION)))
    if version is not None:
        key, fixed, children, _ = read_block(version, 0)
        check("version block key", key == "VS_VERSION_INFO", key)
        major, minor, patch, tweak = version_numbers
        most, least = major << 16 | minor, patch << 16 | tweak
        expected_fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, most, least, most, least, 0x3F, 0,
                                     0x40004, 1, 0, 0, 0)
        check("version fixed part", fixed == expected_fixed, fixed.hex())
        by_key = {c[0]: c for c in children}
        string_info = by_key.get("StringFileInfo")
        tables = string_info[2] if string_info else []
        check("one string table 040904b0", [t[0] for t in tables] == ["040904b0"], repr([t[0] for t in tables]))
        version_text = ".".join(str(n) for n in version_numbers)
        strings = [(s[0], s[1].decode("utf-16-le").rstrip("\0")) for s in tables[0][2]] if tables else []
        expected_strings = [
            ("Comments", ""),
            ("CompanyName", company),
            ("FileDescription", "Halvoren Companion - serves local files to %s only" % domain),
            ("FileVersion", version_text),
            ("InternalName", "halvoren-companion"),
            ("LegalCopyright", copyright_notice),
            ("LegalTrademarks", ""),
            ("OriginalFilename", "Halvoren-Companion.exe"),
            ("PrivateBuild", ""),
            ("ProductName", "Halvoren Companion"),
            ("ProductVersion", version_text),
            ("SpecialBuild", ""),
        ]
        check("version strings, in order, empty ones present", strings == expected_strings, repr(strings))
        var_info = by_key.get("VarFileInfo")
        translation = [v[1] for v in var_info[2] if v[0] == "Translation"] if var_info else []
        check("translation 0x0409 / 1200", translation == [struct.pack("<HH", 0x0409, 1200)], repr(translation))

    # Manifest.
    manifest = res.get((RT_MANIFEST, 1, LANG_EN_US))
    check("RT_MANIFEST 1 in language 1033", manifest is not None,
          repr(sorted(k for k in res if k[0] == RT_MANIFEST)))
    if manifest is not None:
        check("manifest without byte-order mark", not manifest.startswith(b"\xef\xbb\xbf"))
        expected = EXPECTED_MANIFEST.format(domain=xml_text(domain)).encode("utf-8")
        check("manifest text exact", manifest == expected, manifest.decode("utf-8", "replace"))

    kinds = {k[0] for k in res}
    check("no other kinds of resource", kinds == {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST}, repr(kinds))


def main():
    args = sys.argv[1:]
    resources_only = args[:1] == ["--resources-only"]
    if resources_only:
        args = args[1:]
    unsigned = None
    if args[:1] == ["--signed-from"] and len(args) > 1:
        with open(args[1], "rb") as f:
            unsigned = Image(f.read())
        args = args[2:]
    if len(args) != 2:
        sys.exit("usage: check_pe.py [--resources-only | --signed-from UNSIGNED] EXE BUILD_FOLDER")
    exe, build = args
    with open(exe, "rb") as f:
        image = Image(f.read())
    domain = cache_setting(build, "HALVOREN_SITE_DOMAIN")
    company = cache_setting(build, "HALVOREN_COMPANY_NAME")
    copyright_notice = cache_setting(build, "HALVOREN_COPYRIGHT")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    icon_dir = os.path.join(root, "resources", "icons")
    pngs = {}
    for size in SIZES_LARGEST_FIRST:
        with open(os.path.join(icon_dir, "icon-%d.png" % size), "rb") as f:
            pngs[size] = f.read()

    if not resources_only:
        check_header_and_imports(image)
    if unsigned is not None:
        check_signed(image, unsigned)
    check_resources(image, pngs, read_version(root), domain, company, copyright_notice, resources_only)

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
