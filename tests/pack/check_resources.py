"""Reads a written executable with pefile, a reader independent of ours, and prints what the pack
tests compare: the section order, the header fix-ups, the resource tree's entry order and every
resource with its data (option texts decoded, the user-text script decompressed).

Run with Debian's /usr/bin/python3 (python3-pefile): check_resources.py EXE
"""
import lzma
import sys

import pefile

SCN_INITIALIZED_DATA = 0x40


def key(entry):
    return str(entry.name) if entry.name is not None else entry.id


def in_order(entries):
    """Named entries first in UTF-16 code-unit order, then ids ascending."""
    named = [e for e in entries if e.name is not None]
    ids = [e for e in entries if e.name is None]
    units = [str(e.name).encode("utf-16-le") for e in named]
    units = [[int.from_bytes(u[i:i + 2], "little") for i in range(0, len(u), 2)] for u in units]
    return entries == named + ids and units == sorted(units) and \
        [e.id for e in ids] == sorted(e.id for e in ids) and len(set(map(key, entries))) == len(entries)


def main():
    pe = pefile.PE(sys.argv[1])
    out = []
    opt = pe.OPTIONAL_HEADER
    out.append("sections " + " ".join(s.Name.rstrip(b"\0").decode() for s in pe.sections))
    out.append("checksum " + ("ok" if opt.CheckSum != 0 and pe.verify_checksum() else "bad"))
    last = pe.sections[-1]
    end = last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData)
    end = (end + opt.SectionAlignment - 1) // opt.SectionAlignment * opt.SectionAlignment
    out.append("size-of-image " + ("ok" if opt.SizeOfImage == end else "bad"))
    init = sum(s.SizeOfRawData for s in pe.sections if s.Characteristics & SCN_INITIALIZED_DATA)
    out.append("initialized-data " + ("ok" if opt.SizeOfInitializedData == init else "bad"))
    prev = None
    layout = "ok"
    for s in pe.sections:
        if s.VirtualAddress % opt.SectionAlignment or s.PointerToRawData % opt.FileAlignment:
            layout = "bad"
        if prev is not None and s.VirtualAddress < prev.VirtualAddress + prev.Misc_VirtualSize:
            layout = "bad"
        prev = s
    out.append("section-layout " + layout)
    dirs = opt.DATA_DIRECTORY
    res, reloc = dirs[2], dirs[5]
    rsrc = [s for s in pe.sections if s.VirtualAddress == res.VirtualAddress]
    out.append("resource-section " + (
        "%s %s" % (rsrc[0].Name.rstrip(b"\0").decode(), "ok" if rsrc[0].Misc_VirtualSize == res.Size
                   and rsrc[0].Characteristics == 0x40000040 else "bad") if rsrc else "none"))
    holder = [s for s in pe.sections if s.contains_rva(reloc.VirtualAddress)]
    out.append("relocations-in " + (holder[0].Name.rstrip(b"\0").decode() if holder else "none"))
    out.append("relocations " + ("ok" if all(
        any(s.contains_rva(r.rva) for s in pe.sections if s.Name.rstrip(b"\0") not in
            (b".rsrc", b".reloc")) for b in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
        for r in b.entries if r.type != 0) else "bad"))
    order = "ok"
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if not in_order(t.directory.entries):
            order = "bad"
        for n in t.directory.entries:
            if not in_order(n.directory.entries):
                order = "bad"
            for lang in n.directory.entries:
                d = lang.data.struct
                data = pe.get_data(d.OffsetToData, d.Size)
                line = "res %s/%s/%s size=%d" % (key(t), key(n), lang.id, d.Size)
                if d.OffsetToData % 8:
                    line += " misaligned"
                if key(t) == "OPTION":
                    line += " text=" + data.decode("utf-16-le").split("\0")[0]
                    line += " nul" if data.endswith(b"\0\0") else " no-nul"
                elif key(t) == "LZMAFILE":
                    line += " script=" + lzma.decompress(data, format=lzma.FORMAT_ALONE).decode()
                out.append(line)
    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") and not in_order(pe.DIRECTORY_ENTRY_RESOURCE.entries):
        order = "bad"
    out.append("tree-order " + order)
    out.append("warnings %d" % len(pe.get_warnings()))
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


main()
