"""Reads a packaged program's identity with pefile, a reader independent of ours, and prints what
the pack tests compare: the subsystem, the icon group and its images, the version information
(fixed numbers and strings) and the manifest's execution level.

Run with Debian's /usr/bin/python3 (python3-pefile): check_identity.py EXE
"""
import re
import struct
import sys

import pefile

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


def resources(pe, type_id):
    """(name id, data) of every language of every resource of the type."""
    out = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for t in root.entries if root is not None else []:
        if t.id != type_id:
            continue
        for n in t.directory.entries:
            for lang in n.directory.entries:
                d = lang.data.struct
                out.append((n.id, lang.id, pe.get_data(d.OffsetToData, d.Size)))
    return out


def main():
    pe = pefile.PE(sys.argv[1])
    out = ["subsystem %d" % pe.OPTIONAL_HEADER.Subsystem]
    icons = {i: data for i, _, data in resources(pe, RT_ICON)}
    for gid, lang, data in resources(pe, RT_GROUP_ICON):
        _, kind, count = struct.unpack_from("<HHH", data)
        out.append("group %d lang=%d type=%d images=%d" % (gid, lang, kind, count))
        for k in range(count):
            w, h, colors, _, planes, bits, size, iid = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * k)
            found = icons.get(iid)
            out.append("  icon %d %dx%d bits=%d size=%d %s" % (
                iid, w, h, bits, size, "ok" if found is not None and len(found) == size else "missing"))
    out.append("icons %d" % len(icons))
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        f = pe.VS_FIXEDFILEINFO[0]
        out.append("fixed file=%d.%d.%d.%d product=%d.%d.%d.%d" % (
            f.FileVersionMS >> 16, f.FileVersionMS & 0xFFFF, f.FileVersionLS >> 16,
            f.FileVersionLS & 0xFFFF, f.ProductVersionMS >> 16, f.ProductVersionMS & 0xFFFF,
            f.ProductVersionLS >> 16, f.ProductVersionLS & 0xFFFF))
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                out.append("strings " + table.LangID.decode())
                for k, v in sorted(table.entries.items()):
                    out.append("  %s=%s" % (k.decode(), v.decode()))
            for var in getattr(entry, "Var", []):
                for k, v in var.entry.items():
                    out.append("var %s=%s" % (k.decode(), v))
    for mid, lang, data in resources(pe, RT_MANIFEST):
        m = re.search(rb'requestedExecutionLevel[^>]*level="([^"]*)"', data)
        out.append("manifest %d lang=%d level=%s" % (mid, lang, m.group(1).decode() if m else "-"))
    out.append("warnings %d" % len(pe.get_warnings()))
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


main()
