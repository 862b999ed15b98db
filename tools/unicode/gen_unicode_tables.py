#!/usr/bin/env python3
"""Generates the Unicode tables of the character kit and of the host's character database.

Reads the Unicode Character Database of the Debian package unicode-data (/usr/share/unicode, or
the directory given with --ucd) and writes
  runtime/unicode_tables_generated.cpp   case deltas, case-equivalence extremes, class ranges
  host/nls_udb_tables_generated.cpp      general categories and simple case pairs, all planes
The build never runs this script: its output is committed. Run it again only to regenerate:
  python3 tools/unicode/gen_unicode_tables.py [--ucd DIR] [--root REPO]

The kit's data are those of two older versions of the standard, cut back from the installed
database with DerivedAge.txt:
  * case deltas: the one-to-one mappings of version 2.1 in 19 blocks of the Basic Multilingual
    Plane, with the few mappings of that era that later versions changed;
  * case-equivalence classes, class ranges and the host database: version 9.0.
Every count the callers rely on is checked here, so a different database cannot slip through.
"""
import argparse
import os
import sys

EARLY = (2, 1)
V9 = (9, 0)

# Blocks (start code points) that the case delta tables cover, in table order.
CASE_BLOCKS = [0x0, 0x80, 0x100, 0x180, 0x200, 0x280, 0x380, 0x400, 0x480, 0x500, 0x580,
               0x1080, 0x1E00, 0x1E80, 0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00]

# Mappings whose distance does not fit a signed byte, in list order. Lower-case first; the
# upper-case list is U+017F then the reverse pairs.
DOWN_AUX = [(0x181, 0x253), (0x186, 0x254), (0x18A, 0x257), (0x18E, 0x258), (0x18F, 0x259),
            (0x190, 0x25B), (0x193, 0x260), (0x194, 0x263), (0x196, 0x269), (0x197, 0x268),
            (0x19C, 0x26F), (0x19D, 0x272), (0x1A9, 0x283), (0x1AE, 0x288), (0x1B1, 0x28A),
            (0x1B2, 0x28B), (0x1B7, 0x292), (0x1FF8, 0x1F78), (0x1FF9, 0x1F79)]
UP_AUX = [(0x17F, 0x53)] + [(b, a) for a, b in DOWN_AUX]

# Mappings of version 2.1 that later versions changed or that the kit leaves out.
EARLY_LOWER_EXTRA = {0x18E: 0x258, **{c: c + 0x30 for c in range(0x10A0, 0x10C6)}}
EARLY_UPPER_EXTRA = {0x258: 0x18E}
EARLY_UPPER_DROP = {0x3C2, 0x345}  # final sigma; combining ypogegrammeni

# General categories in bit order of the kit's class masks.
CATEGORIES = ["Lu", "Ll", "Lt", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf",
              "Cs", "Co", "Cn", "Lm", "Lo", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
              "Sk", "So"]
HEX_LETTER_BIT = 1 << 30

# Ranges whose category changed after 9.0 (the Georgian small letters became Ll in 11.0).
CATEGORY_9_OVERRIDES = [(0x10D0, 0x10FA, "Lo"), (0x10FD, 0x10FF, "Lo")]

RANGE_COUNTS = {"cntrl": 20, "graph": 641, "punct": 168, "xdigit": 58, "lower": 633,
                "upper": 627, "space": 11, "alpha": 571, "digit": 54, "print": 641}


def parse_ranges(path):
    for line in open(path, encoding="utf-8"):
        line = line.split("#")[0].strip()
        if not line:
            continue
        fields = [x.strip() for x in line.split(";")]
        if ".." in fields[0]:
            lo, hi = (int(x, 16) for x in fields[0].split(".."))
        else:
            lo = hi = int(fields[0], 16)
        yield lo, hi, fields[1:]


def load(ucd):
    age = {}
    for lo, hi, rest in parse_ranges(os.path.join(ucd, "DerivedAge.txt")):
        v = tuple(int(x) for x in rest[0].split("."))
        for c in range(lo, hi + 1):
            age[c] = v
    cat, upper, lower, title = {}, {}, {}, {}
    first = None
    for line in open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8"):
        f = line.rstrip("\n").split(";")
        c = int(f[0], 16)
        if f[1].endswith(", First>"):
            first = c
            continue
        if f[1].endswith(", Last>"):
            for x in range(first, c + 1):
                cat[x] = f[2]
            continue
        cat[c] = f[2]
        if f[12]:
            upper[c] = int(f[12], 16)
        if f[13]:
            lower[c] = int(f[13], 16)
        if f[14]:
            title[c] = int(f[14], 16)
    space = []
    for lo, hi, rest in parse_ranges(os.path.join(ucd, "PropList.txt")):
        if rest[0] == "White_Space":
            space.append((lo, hi))
    return age, cat, upper, lower, title, sorted(space)


class Ucd:
    def __init__(self, ucd):
        self.age, self.cat, self.upper, self.lower, self.title, self.space = load(ucd)

    def known(self, c, version):
        return self.age.get(c, (99, 0)) <= version

    def category9(self, c):
        if not self.known(c, V9):
            return "Cn"
        for lo, hi, gc in CATEGORY_9_OVERRIDES:
            if lo <= c <= hi:
                return gc
        return self.cat.get(c, "Cn")


def fits_byte(d):
    return -127 <= d <= 127


def case_tables(u):
    def early(mapping, extra, drop, aux):
        m = {}
        for c, t in mapping.items():
            if c < 0x10000 and u.known(c, EARLY) and u.known(t, EARLY) and c not in drop:
                m[c] = t
        m.update(extra)
        aux_from = {a for a, _ in aux}
        return {c: t for c, t in m.items() if fits_byte(t - c) or c in aux_from}

    down = early(u.lower, EARLY_LOWER_EXTRA, set(), DOWN_AUX)
    up = early(u.upper, EARLY_UPPER_EXTRA, EARLY_UPPER_DROP, UP_AUX)
    for name, m, aux in (("lower", down, DOWN_AUX), ("upper", up, UP_AUX)):
        big = sorted((c, t) for c, t in m.items() if not fits_byte(t - c))
        assert big == sorted(aux), f"{name} auxiliary list differs: {big}"
        blocks = {c & ~0x7F for c in m}
        assert blocks <= set(CASE_BLOCKS), f"{name} maps outside the covered blocks"
    assert {c & ~0x7F for c in list(down) + list(up)} == set(CASE_BLOCKS)
    meta = [-1] * 512
    for i, b in enumerate(CASE_BLOCKS):
        meta[b >> 7] = i * 128

    def deltas(m):
        out = []
        for b in CASE_BLOCKS:
            for c in range(b, b + 128):
                if c not in m:
                    out.append(0)
                elif fits_byte(m[c] - c):
                    out.append(m[c] - c)
                else:
                    out.append(-128)
        return out

    return meta, deltas(down), deltas(up), down, up


def equivalence_tables(u):
    parent = {}

    def find(x):
        while parent.get(x, x) != x:
            x = parent[x]
        return x

    def union(a, b):
        a, b = find(a), find(b)
        if a != b:
            lo, hi = min(a, b), max(a, b)
            parent[hi] = lo
            parent.setdefault(lo, lo)

    for mapping in (u.upper, u.lower, u.title):
        for c, t in mapping.items():
            if u.known(c, V9) and u.known(t, V9):
                union(c, t)
    union(0x130, 0x49)  # dotted capital I and dotless small i join I and i
    union(0x131, 0x49)
    groups = {}
    for c in list(parent):
        groups.setdefault(find(c), []).append(c)
    lowest, highest = {}, {}
    for g in groups.values():
        for c in g:
            if c < 0x10000:
                lowest[c], highest[c] = min(g), max(g)

    def table(ext, expected_blocks):
        blocks = sorted({c >> 7 for c, t in ext.items() if t != c})
        assert len(blocks) == expected_blocks, f"{len(blocks)} equivalence blocks"
        meta = [-1] * 512
        out = []
        for i, b in enumerate(blocks):
            meta[b] = i * 128
            out.extend(ext.get(c, c) - c for c in range(b << 7, (b << 7) + 128))
        return meta, out

    return table(lowest, 31), table(highest, 29)


def ranges_of(pred, limit=0x110000):
    out, start = [], None
    for c in range(limit):
        if pred(c):
            if start is None:
                start = c
        elif start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, limit - 1))
    return out


def class_ranges(u):
    cats = [u.category9(c) for c in range(0x110000)]

    def of(names):
        return ranges_of(lambda c: cats[c] in names)

    hidden = {"Cc", "Cf", "Cs", "Zs", "Zl", "Zp", "Cn"}

    def graph(c):
        return c < 0x10000 if cats[c] == "Co" else cats[c] not in hidden

    letters = {"Lu", "Ll", "Lt", "Lm", "Lo"}
    hexletters = set(range(0x41, 0x47)) | set(range(0x61, 0x67)) | set(range(0xFF21, 0xFF27)) \
        | set(range(0xFF41, 0xFF47))
    r = {
        "upper": of({"Lu"}),
        "lower": of({"Ll"}),
        "alpha": of(letters),
        "digit": of({"Nd"}),
        "xdigit": ranges_of(lambda c: cats[c] == "Nd" or c in hexletters),
        "punct": of({"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"}),
        "cntrl": of({"Cc", "Cf", "Zl", "Zp"}),
        "graph": ranges_of(graph),
        "print": ranges_of(lambda c: graph(c) or cats[c] in {"Zs", "Zl", "Zp"}),
        "space": u.space,
    }
    for name, want in RANGE_COUNTS.items():
        assert len(r[name]) == want, f"{name}: {len(r[name])} ranges, expected {want}"
    return r, cats


def ascii_classes(cats):
    out = []
    for c in range(128):
        bits = 1 << CATEGORIES.index(cats[c])
        if 9 <= c <= 13:
            bits |= 1 << CATEGORIES.index("Zp")
        if chr(c) in "ABCDEFabcdef":
            bits |= HEX_LETTER_BIT
        out.append(bits)
    return out


def rows(values, per_line, fmt):
    items = [fmt(v) for v in values]
    return "\n".join("    " + ", ".join(items[i:i + per_line]) + ","
                     for i in range(0, len(items), per_line))


HEADER = """// Generated by tools/unicode/gen_unicode_tables.py from the Unicode Character Database {ver}.
// Do not edit: run the generator again.
"""


def write_runtime(path, u, ver):
    meta, down, up, _, _ = case_tables(u)
    (minmeta, mindelta), (maxmeta, maxdelta) = equivalence_tables(u)
    ranges, cats = class_ranges(u)
    asc = ascii_classes(cats)
    dec = str
    pair = lambda p: f"{{0x{p[0]:X}, 0x{p[1]:X}}}"
    s = [HEADER.format(ver=ver), '#include "runtime/unicode_tables.h"\n', "namespace qrv {\n"]
    s.append(f"const std::int16_t qmz_metatable[512] = {{\n{rows(meta, 16, dec)}\n}};\n")
    s.append(f"const std::int8_t qmz_downshift[{len(down)}] = {{\n{rows(down, 16, dec)}\n}};\n")
    s.append(f"const std::int8_t qmz_upshift[{len(up)}] = {{\n{rows(up, 16, dec)}\n}};\n")
    for name, aux in (("qmz_downaux", DOWN_AUX), ("qmz_upaux", UP_AUX)):
        flat = [x for p in aux for x in p] + [0]
        s.append(f"const std::int32_t {name}[{len(flat)}] = {{\n"
                 f"{rows(flat, 8, lambda v: f'0x{v:X}')}\n}};\n")
    for name, m, d in (("qmz_minmeta", minmeta, mindelta), ("qmz_maxmeta", maxmeta, maxdelta)):
        dname = name.replace("meta", "delta")
        s.append(f"const std::int32_t {name}[512] = {{\n{rows(m, 16, dec)}\n}};\n")
        s.append(f"const std::int32_t {dname}[{len(d)}] = {{\n{rows(d, 16, dec)}\n}};\n")
    s.append(f"const std::uint32_t qmz_asciiclass[128] = {{\n"
             f"{rows(asc, 8, lambda v: f'0x{v:08X}')}\n}};\n")
    for name in RANGE_COUNTS:
        s.append(f"const CodeRange qmz_rng_{name}[{len(ranges[name])}] = {{\n"
                 f"{rows(ranges[name], 6, pair)}\n}};\n")
    s.append("}  // namespace qrv\n")
    open(path, "w", encoding="utf-8").write("\n".join(s))


def write_host(path, u, ver):
    cats = [u.category9(c) for c in range(0x110000)]
    runs = []
    for c in range(0x110000):
        if runs and runs[-1][2] == cats[c] and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c, cats[c]])
    runs = [r for r in runs if r[2] != "Cn"]

    def simple(mapping):
        return sorted((c, t) for c, t in mapping.items() if u.known(c, V9) and u.known(t, V9))

    trip = lambda r: f"{{0x{r[0]:X}, 0x{r[1]:X}, {CATEGORIES.index(r[2])}}}"
    pair = lambda p: f"{{0x{p[0]:X}, 0x{p[1]:X}}}"
    s = [HEADER.format(ver=ver), '#include "host/nls_udb_tables.h"\n', "namespace qrv::host {\n"]
    s.append(f"const CategoryRun kUdbCategoryRuns[{len(runs)}] = {{\n{rows(runs, 4, trip)}\n}};\n")
    s.append(f"const std::size_t kUdbCategoryRunCount = {len(runs)};\n")
    for name, m in (("Upper", u.upper), ("Lower", u.lower)):
        p = simple(m)
        s.append(f"const CasePair kUdb{name}Pairs[{len(p)}] = {{\n{rows(p, 6, pair)}\n}};\n")
        s.append(f"const std::size_t kUdb{name}PairCount = {len(p)};\n")
    s.append("}  // namespace qrv::host\n")
    open(path, "w", encoding="utf-8").write("\n".join(s))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    args = ap.parse_args()
    head = open(os.path.join(args.ucd, "DerivedAge.txt"), encoding="utf-8").readline()
    ver = head.strip("# \n").replace("DerivedAge-", "").replace(".txt", "")
    u = Ucd(args.ucd)
    write_runtime(os.path.join(args.root, "runtime", "unicode_tables_generated.cpp"), u, ver)
    write_host(os.path.join(args.root, "host", "nls_udb_tables_generated.cpp"), u, ver)
    return 0


if __name__ == "__main__":
    sys.exit(main())
