#!/usr/bin/env python3
"""Generates the tile-layout table of the layout maker and renders it.

    tilelayoutgen.py --cpp OUT.cpp      write the C++ table
    tilelayoutgen.py --png-dir DIR      render every layout to DIR/layout_NN_III.png
    tilelayoutgen.py --summary          print the layouts per tile count

See README.md for the layout rules. Python 3 standard library only.
"""
import argparse
import os
import struct
import sys
import zlib
from fractions import Fraction

# Layouts per tile count, 1..32.
COUNTS = [1, 1, 3, 5, 12, 22, 29, 35, 28, 37, 35, 46, 23, 38, 37, 31, 12, 10, 9, 5, 6, 7, 10, 6, 6,
          7, 6, 10, 7, 5, 6, 7]
MAX_COLUMNS = 90
MAX_ROWS = 37
MAX_TILE = 13
# Layouts with gaps that may not be used transposed in strict mode, beyond
# the two fixed ones.
NON_TRANSPOSABLE = 9

# The fixed layouts for 1 to 5 tiles: (columns, rows, fills, normal, transposed, tiles).
FIXED = {
    1: [(1, 1, 1, 1, 1, [(0, 0, 1)])],
    2: [(2, 1, 1, 1, 1, [(0, 0, 1), (1, 0, 1)])],
    3: [(4, 4, 0, 1, 0, [(1, 0, 2), (0, 2, 2), (2, 2, 2)]),
        (3, 2, 1, 1, 1, [(0, 0, 2), (2, 0, 1), (2, 1, 1)]),
        (3, 1, 1, 1, 1, [(0, 0, 1), (1, 0, 1), (2, 0, 1)])],
    4: [(2, 2, 1, 1, 1, [(0, 0, 1), (1, 0, 1), (0, 1, 1), (1, 1, 1)]),
        (4, 3, 1, 1, 1, [(0, 0, 3), (3, 0, 1), (3, 1, 1), (3, 2, 1)]),
        (5, 3, 1, 1, 1, [(0, 0, 3), (3, 0, 2), (3, 2, 1), (4, 2, 1)]),
        (5, 2, 1, 1, 1, [(0, 0, 2), (2, 0, 2), (4, 0, 1), (4, 1, 1)]),
        (4, 1, 1, 1, 1, [(0, 0, 1), (1, 0, 1), (2, 0, 1), (3, 0, 1)])],
    5: [(7, 6, 1, 1, 1, [(0, 0, 4), (4, 0, 3), (4, 3, 3), (0, 4, 2), (2, 4, 2)]),
        (6, 5, 1, 1, 1, [(0, 0, 3), (3, 0, 3), (0, 3, 2), (2, 3, 2), (4, 3, 2)]),
        (5, 4, 1, 1, 1, [(0, 0, 4), (4, 0, 1), (4, 1, 1), (4, 2, 1), (4, 3, 1)]),
        (7, 5, 1, 1, 1, [(0, 0, 5), (5, 0, 2), (5, 2, 2), (5, 4, 1), (6, 4, 1)]),
        (6, 4, 0, 1, 0, [(1, 0, 2), (3, 0, 2), (0, 2, 2), (2, 2, 2), (4, 2, 2)]),
        (8, 5, 1, 1, 1, [(0, 0, 5), (5, 0, 3), (5, 3, 2), (7, 3, 1), (7, 4, 1)]),
        (7, 4, 1, 1, 1, [(0, 0, 4), (4, 0, 3), (4, 3, 1), (5, 3, 1), (6, 3, 1)]),
        (4, 2, 1, 1, 1, [(0, 0, 2), (2, 0, 1), (2, 1, 1), (3, 0, 1), (3, 1, 1)]),
        (7, 3, 1, 1, 1, [(0, 0, 3), (3, 0, 3), (6, 0, 1), (6, 1, 1), (6, 2, 1)]),
        (8, 3, 1, 1, 1, [(0, 0, 3), (3, 0, 3), (6, 0, 2), (6, 2, 1), (7, 2, 1)]),
        (7, 2, 1, 1, 1, [(0, 0, 2), (2, 0, 2), (4, 0, 2), (6, 0, 1), (6, 1, 1)]),
        (5, 1, 1, 1, 1, [(0, 0, 1), (1, 0, 1), (2, 0, 1), (3, 0, 1), (4, 0, 1)])],
}


class Layout:
    def __init__(self, columns, rows, tiles, kind):
        self.columns = columns
        self.rows = rows
        # Largest tiles first; equal sizes in reading order.
        self.tiles = sorted(tiles, key=lambda t: (-t[2], t[1], t[0]))
        self.kind = kind  # "big", "grid", "gap": what built it
        self.fills = 1 if sum(s * s for _, _, s in tiles) == columns * rows else 0
        self.normal = 1
        self.transposed = 1

    def key(self):
        return (self.columns, self.rows, tuple(self.tiles))

    def sizes(self):
        return [s for _, _, s in self.tiles]

    def big_count(self):
        sizes = self.sizes()
        return sizes.count(sizes[0])


def valid(columns, rows, tiles):
    if not (1 <= columns <= MAX_COLUMNS and 1 <= rows <= MAX_ROWS):
        return False
    cells = set()
    for x, y, s in tiles:
        if s < 1 or s > MAX_TILE or x < 0 or y < 0 or x + s > columns or y + s > rows:
            return False
        for i in range(x, x + s):
            for j in range(y, y + s):
                if (i, j) in cells:
                    return False
                cells.add((i, j))
    return True


def candidates(n):
    """Every layout of the families below for n tiles, keyed to drop repeats."""
    found = {}

    def add(columns, rows, tiles, kind):
        if len(tiles) != n or not valid(columns, rows, tiles):
            return
        layout = Layout(columns, rows, tiles, kind)
        found.setdefault(layout.key(), layout)

    # Equal tiles in a full grid: columns x rows = n, at least as wide as tall.
    for rows in range(1, n + 1):
        if n % rows == 0 and n // rows >= rows:
            columns = n // rows
            add(columns, rows, [(c, r, 1) for r in range(rows) for c in range(columns)], "grid")

    # Equal tiles in rows of `per` with a short last row centred: tiles of
    # size 2 so that half a tile of offset stays on the grid.
    for per in range(2, n):
        full, last = divmod(n, per)
        if last == 0 or full == 0 or per * (full + 1) > 4 * n:
            continue
        tiles = [(2 * c, 2 * r, 2) for r in range(full) for c in range(per)]
        offset = per - last
        tiles += [(offset + 2 * c, 2 * full, 2) for c in range(last)]
        add(2 * per, 2 * (full + 1), tiles, "gap")
        # The short row on top, as in the three-tile layout.
        tiles = [(offset + 2 * c, 0, 2) for c in range(last)]
        tiles += [(2 * c, 2 * (r + 1), 2) for r in range(full) for c in range(per)]
        add(2 * per, 2 * (full + 1), tiles, "gap")

    # k big tiles of size s in a row; beside them a strip `side` wide of
    # tiles of size t; below everything `below` rows of tiles of size u.
    for k in range(1, min(n, 6) + 1):
        for s in range(2, MAX_TILE + 1):
            for t in range(1, s):
                if s % t:
                    continue
                for side_cols in range(0, 4):
                    side = side_cols * t
                    width = k * s + side
                    side_tiles = [(k * s + t * i, t * j, t) for i in range(side_cols) for j in range(s // t)]
                    for u in range(1, s):
                        if width % u:
                            continue
                        for below_rows in range(0, 3):
                            below_tiles = [(u * i, s + u * j, u) for j in range(below_rows)
                                           for i in range(width // u)]
                            if side_cols == 0 and below_rows == 0:
                                continue
                            tiles = [(s * i, 0, s) for i in range(k)] + side_tiles + below_tiles
                            add(width, s + below_rows * u, tiles, "big")
    return list(found.values())


def aspect(layout):
    return Fraction(layout.columns, layout.rows)


def choose(n, count, gap_quota):
    """Picks `count` layouts for n tiles spread over shapes and big-tile counts."""
    pool = candidates(n)

    def simplicity(l):
        distinct = len(set(l.sizes()))
        return (distinct, l.columns * l.rows, -l.tiles[0][2], l.columns, l.rows)

    pool.sort(key=simplicity)
    chosen = []
    gaps = 0
    # Rounds with a loosening notion of "too similar".
    for tolerance in (Fraction(1, 3), Fraction(1, 6), Fraction(1, 12), Fraction(0)):
        for layout in pool:
            if len(chosen) == count:
                break
            if layout in chosen:
                continue
            if layout.kind == "gap" and gaps >= gap_quota:
                continue
            similar = any(
                c.big_count() == layout.big_count() and len(set(c.sizes())) == len(set(layout.sizes()))
                and abs(aspect(c) - aspect(layout)) <= tolerance * aspect(layout)
                for c in chosen)
            if tolerance and similar:
                continue
            chosen.append(layout)
            gaps += layout.kind == "gap"
    if len(chosen) < count:
        raise SystemExit("only %d layouts for %d tiles, %d wanted" % (len(chosen), n, count))
    # Table order: ascending width : height of the grid, as in the fixed rows.
    # The snap intervals are built in this order (transposed ones backwards)
    # and rely on it to come out ascending.
    chosen.sort(key=aspect)
    return chosen


def build():
    table = {}
    for n, layouts in FIXED.items():
        table[n] = []
        for columns, rows, fills, normal, transposed, tiles in layouts:
            layout = Layout(columns, rows, tiles, "fixed")
            layout.tiles = tiles  # kept exactly as given
            assert valid(columns, rows, tiles) and layout.fills == fills
            layout.normal, layout.transposed = normal, transposed
            table[n].append(layout)
    for n in range(6, 33):
        # Layouts with gaps: two per tile count up to 16 tiles, then one.
        quota = 2 if n <= 16 else 1 if n < 32 else 0
        table[n] = choose(n, COUNTS[n - 1], quota)
    # The gap layouts with the fewest rows of tiles keep their orientation in
    # strict mode, like the fixed ones (two rows of tiles).
    gaps = [(layout.rows, n, i) for n in range(6, 33) for i, layout in enumerate(table[n])
            if layout.kind == "gap"]
    for _, n, i in sorted(gaps)[:NON_TRANSPOSABLE]:
        table[n][i].transposed = 0
    for n in range(1, 33):
        assert len(table[n]) == COUNTS[n - 1], n
    return table


def write_cpp(table, path):
    out = []
    out.append("// Generated by Tools/TileLayoutGen/tilelayoutgen.py --cpp; do not edit.")
    out.append("// The layouts of the layout maker for 1 to 32 tiles.")
    out.append("// clang-format off")
    out.append('#include "QelLayoutTable.h"')
    out.append("")
    names = {}
    for n in range(1, 33):
        for layout in table[n]:
            base = "_subRect_%d_%d_%d_" % (n, layout.columns, layout.rows)
            index = 0
            while base + str(index) in names.values():
                index += 1
            names[id(layout)] = base + str(index)
            tiles = ", ".join("{%d, %d, %d}" % t for t in layout.tiles)
            out.append("static const QelLayoutTile %s[] = {%s};" % (base + str(index), tiles))
    out.append("")
    for n in range(1, 33):
        out.append("static const QelLayout _layout%d[] = {" % n)
        for layout in table[n]:
            out.append("    {%d, %d, %d, %d, %d, %s}," % (layout.columns, layout.rows, layout.fills, layout.normal,
                                                     layout.transposed, names[id(layout)]))
        out.append("};")
    out.append("")
    out.append("const QelLayoutList _layoutTable[33] = {")
    out.append("    {nullptr, 0},")
    for n in range(1, 33):
        out.append("    {_layout%d, %d}," % (n, len(table[n])))
    out.append("};")
    text = "\n".join(out) + "\n"
    with open(path, "w") as f:
        f.write(text)


def png(width, height, rgb):
    """A truecolour PNG of `height` rows of `width` RGB pixels."""
    stride = width * 3
    raw = b"".join(b"\x00" + bytes(rgb[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + \
        chunk(b"IEND", b"")


PALETTE = [(66, 133, 244), (219, 68, 55), (244, 180, 0), (15, 157, 88), (171, 71, 188), (0, 172, 193),
           (255, 112, 67), (158, 157, 36), (92, 107, 192), (240, 98, 146), (0, 137, 123), (121, 85, 72),
           (120, 144, 156)]


def render(layout, cell=12):
    """Grid lines in grey, each tile filled with the colour of its size and
    outlined in white."""
    width, height = layout.columns * cell + 1, layout.rows * cell + 1
    rgb = bytearray(bytes((32, 32, 32)) * (width * height))

    def fill(x0, y0, x1, y1, colour):
        span = bytes(colour) * (x1 - x0)
        for y in range(y0, y1):
            at = (y * width + x0) * 3
            rgb[at:at + len(span)] = span

    grey = (64, 64, 64)
    for y in range(0, height, cell):
        fill(0, y, width, y + 1, grey)
    for x in range(0, width, cell):
        fill(x, 0, x + 1, height, grey)
    sizes = sorted(set(layout.sizes()), reverse=True)
    for x, y, s in layout.tiles:
        x0, y0, x1, y1 = x * cell + 1, y * cell + 1, (x + s) * cell, (y + s) * cell
        fill(x0, y0, x1, y1, (255, 255, 255))
        fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, PALETTE[sizes.index(s) % len(PALETTE)])
    return png(width, height, rgb)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp")
    parser.add_argument("--png-dir")
    parser.add_argument("--summary", action="store_true")
    args = parser.parse_args()
    table = build()
    if args.cpp:
        write_cpp(table, args.cpp)
    if args.png_dir:
        os.makedirs(args.png_dir, exist_ok=True)
        for n in range(1, 33):
            for i, layout in enumerate(table[n]):
                with open(os.path.join(args.png_dir, "layout_%02d_%03d.png" % (n, i)), "wb") as f:
                    f.write(render(layout))
    if args.summary:
        total = sum(len(v) for v in table.values())
        gaps = sum(1 for v in table.values() for l in v if not l.fills)
        fixed = sum(1 for v in table.values() for l in v if not l.transposed)
        print("layouts %d, with gaps %d, not transposable %d" % (total, gaps, fixed))
        for n in range(1, 33):
            print(n, " ".join("%dx%d%s" % (l.columns, l.rows, "" if l.fills else "*") for l in table[n]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
