#!/usr/bin/env python3
"""Generates src/base/casefold_tables.inc from Unicode's CaseFolding.txt.

Usage:
    scripts/gen_casefold.py [--allow-larger-tables] [CaseFolding.txt]

Writes src/base/casefold_tables.inc of this repository, and only when the data fits.

The default input is /usr/share/unicode/CaseFolding.txt (Debian's unicode-data package). Only the
simple foldings are used (statuses C and S).

Three tables, all constant data:
  - kFoldDirect: 2048 bytes for U+0000..U+07FF, each the folded code point minus the code point
    plus 32 (32 = folds to itself); 255 sends the lookup on to kFoldBmp.
  - kFoldBmp: sorted (code point, folded) pairs of 16 bits for the rest of the BMP and for the
    escaped entries of the direct table. Entry 0 is a sentinel below every code point, entries
    1..kFoldBmpSize hold the data, padded with 0xFFFF, so that a search halves kFoldBmpSteps times
    with no bounds checks.
  - kFoldSupp: the same with 32-bit pairs for supplementary code points, padded with 0xFFFFFFFF.

The lookup code was laid out for 511 BMP pairs (9 steps) and 63 supplementary pairs (6 steps).
Data that does not fit those stops the generator, unless --allow-larger-tables is given: then each
table grows to the smallest 2^k - 1 entries that hold the data, and the steps grow with it.
"""

import os
import sys

DEFAULT_INPUT = "/usr/share/unicode/CaseFolding.txt"
OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "base",
                      "casefold_tables.inc")
BMP_CAPACITY = 511  # 2^9 - 1
SUPP_CAPACITY = 63  # 2^6 - 1


def read_foldings(path):
    version = None
    pairs = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if version is None and raw.startswith("# CaseFolding-"):
                version = raw[2:].strip()
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if len(fields) < 3 or fields[1] not in ("C", "S"):
                continue
            code = int(fields[0], 16)
            target = fields[2].split()
            if len(target) != 1:
                raise SystemExit(f"error: simple folding of {fields[0]} is not one code point")
            if code in pairs:
                raise SystemExit(f"error: {fields[0]} has two simple foldings")
            pairs[code] = int(target[0], 16)
    if not pairs:
        raise SystemExit(f"error: no foldings with status C or S in {path}")
    return version or os.path.basename(path), pairs


def table_size(count, capacity, name, allow_larger):
    """Returns (entries, steps) for a table of 2^steps - 1 entries holding `count` pairs."""
    steps = capacity.bit_length()
    if count > capacity:
        if not allow_larger:
            raise SystemExit(
                f"error: {count} {name} foldings do not fit the {capacity}-entry table; "
                "rerun with --allow-larger-tables to grow it")
        while (1 << steps) - 1 < count:
            steps += 1
    return (1 << steps) - 1, steps


def main(argv):
    allow_larger = "--allow-larger-tables" in argv
    args = [a for a in argv if a != "--allow-larger-tables"]
    if any(a.startswith("-") for a in args) or len(args) > 1:
        raise SystemExit(__doc__)
    path = args[0] if args else DEFAULT_INPUT
    version, pairs = read_foldings(path)

    direct = [32] * 0x800
    bmp = []
    supp = []
    for code, folded in sorted(pairs.items()):
        if code < 0x800:
            delta = folded - code + 32
            if 0 <= delta < 255:
                direct[code] = delta
                continue
            direct[code] = 255
        if code <= 0xFFFF:
            if folded > 0xFFFF:
                raise SystemExit(f"error: U+{code:04X} folds outside the BMP")
            bmp.append((code, folded))
        else:
            supp.append((code, folded))

    bmp_size, bmp_steps = table_size(len(bmp), BMP_CAPACITY, "BMP", allow_larger)
    supp_size, supp_steps = table_size(len(supp), SUPP_CAPACITY, "supplementary", allow_larger)
    # The pads must sort after every real entry and fold to themselves.
    if bmp and bmp[-1][0] >= 0xFFFF or supp and supp[-1][0] >= 0xFFFFFFFF:
        raise SystemExit("error: a folding collides with the padding value")

    cmd = "scripts/gen_casefold.py"
    if allow_larger:
        cmd += " --allow-larger-tables"
    if path != DEFAULT_INPUT:
        cmd += " " + path
    out = []
    out.append(f"// Generated from {version} (simple foldings, statuses C and S). Do not edit.")
    out.append("// To regenerate (Debian's unicode-data package installs the input), run:")
    out.append(f"//   {cmd}")
    out.append("")
    out.append(f"constexpr int kFoldBmpSteps = {bmp_steps};  // {len(bmp)} pairs in {bmp_size}")
    out.append(f"constexpr int kFoldSuppSteps = {supp_steps};  // {len(supp)} pairs in {supp_size}")
    out.append("")
    out.append("// Folded code point - code point + 32 for U+0000..U+07FF; 255: look in kFoldBmp.")
    out.append("const uint8_t kFoldDirect[2048] = {")
    for i in range(0, 0x800, 16):
        row = ", ".join(str(v) for v in direct[i:i + 16])
        out.append(f"    {row},  // U+{i:04X}")
    out.append("};")
    out.append("")
    out.append("// Entry 0 is a sentinel; the rest is sorted and padded with 0xFFFF.")
    out.append(f"const FoldPair16 kFoldBmp[{bmp_size + 1}] = {{")
    entries = [(0, 0)] + bmp + [(0xFFFF, 0xFFFF)] * (bmp_size - len(bmp))
    for i in range(0, len(entries), 4):
        row = " ".join(f"{{0x{c:04X}, 0x{t:04X}}}," for c, t in entries[i:i + 4])
        out.append(f"    {row}")
    out.append("};")
    out.append("")
    out.append("// Entry 0 is a sentinel; the rest is sorted and padded with 0xFFFFFFFF.")
    out.append(f"const FoldPair32 kFoldSupp[{supp_size + 1}] = {{")
    entries = [(0, 0)] + supp + [(0xFFFFFFFF, 0xFFFFFFFF)] * (supp_size - len(supp))
    for i in range(0, len(entries), 3):
        row = " ".join(f"{{0x{c:05X}, 0x{t:05X}}}," for c, t in entries[i:i + 3])
        out.append(f"    {row}")
    out.append("};")
    with open(OUTPUT, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    if allow_larger and (bmp_size > BMP_CAPACITY or supp_size > SUPP_CAPACITY):
        sys.stderr.write(
            f"note: tables grown: BMP {len(bmp)} pairs -> {bmp_size} ({bmp_steps} steps), "
            f"supplementary {len(supp)} pairs -> {supp_size} ({supp_steps} steps)\n")


if __name__ == "__main__":
    main(sys.argv[1:])
