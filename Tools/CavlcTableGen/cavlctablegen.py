#!/usr/bin/env python3
"""Generates the CAVLC decoding tables of the H.264 decoder.

    cavlctablegen.py --cpp OUT.cpp     write the C++ tables ('-' for stdout)

Input: the variable-length codes of H.264 Tables 9-5 (coeff_token), 9-7 and
9-8 (total_zeros of 4x4 blocks), 9-9a (total_zeros of 4:2:0 chroma DC) and
9-10 (run_before), transcribed below once, row by row as the standard prints
them, columns separated by '|', '-' where a column has no code. The script
checks that every table is a prefix code before it writes anything.

Output layout (direct indexing): every code is z zero bits, a one bit and a
suffix, or all zeros. A table is a run of sub-tables, one per z from 0 to
`cap`; sub-table z is indexed by the k[z] bits after the one bit (k[z] is
the longest suffix among its codes), so a code with an s-bit suffix fills
2^(k[z]-s) entries. A lookup reads 32 bits, takes z = min(leading zeros,
cap) and one entry. An all-zero code of length n makes cap = n; otherwise
cap is one past the longest run of zeros and holds a single invalid entry.
Entry (16 bits): bits 0-4 code length (0: no code of the table starts this
way), bits 5-9 value (TotalCoeff, total_zeros or run_before), bits 10-11
TrailingOnes. Python 3 standard library only.
"""
import argparse
import sys

# Table 9-5: TrailingOnes TotalCoeff | 0 <= nC < 2 | 2 <= nC < 4 | 4 <= nC < 8
# | 8 <= nC | nC = -1
COEFF_TOKEN = """
0 0  | 1                   | 11                | 1111         | 0000 11 | 01
0 1  | 0001 01             | 0010 11           | 0011 11      | 0000 00 | 0001 11
1 1  | 01                  | 10                | 1110         | 0000 01 | 1
0 2  | 0000 0111           | 0001 11           | 0010 11      | 0001 00 | 0001 00
1 2  | 0001 00             | 0011 1            | 0111 1       | 0001 01 | 0001 10
2 2  | 001                 | 011               | 1101         | 0001 10 | 001
0 3  | 0000 0011 1         | 0000 111          | 0010 00      | 0010 00 | 0000 11
1 3  | 0000 0110           | 0010 10           | 0110 0       | 0010 01 | 0000 011
2 3  | 0000 101            | 0010 01           | 0111 0       | 0010 10 | 0000 010
3 3  | 0001 1              | 0101              | 1100         | 0010 11 | 0001 01
0 4  | 0000 0001 11        | 0000 0111         | 0001 111     | 0011 00 | 0000 10
1 4  | 0000 0011 0         | 0001 10           | 0101 0       | 0011 01 | 0000 0011
2 4  | 0000 0101           | 0001 01           | 0101 1       | 0011 10 | 0000 0010
3 4  | 0000 11             | 0100              | 1011         | 0011 11 | 0000 000
0 5  | 0000 0000 111       | 0000 0100         | 0001 011     | 0100 00 | -
1 5  | 0000 0001 10        | 0000 110          | 0100 0       | 0100 01 | -
2 5  | 0000 0010 1         | 0000 101          | 0100 1       | 0100 10 | -
3 5  | 0000 100            | 0011 0            | 1010         | 0100 11 | -
0 6  | 0000 0000 0111 1    | 0000 0011 1       | 0001 001     | 0101 00 | -
1 6  | 0000 0000 110       | 0000 0110         | 0011 10      | 0101 01 | -
2 6  | 0000 0001 01        | 0000 0101         | 0011 01      | 0101 10 | -
3 6  | 0000 0100           | 0010 00           | 1001         | 0101 11 | -
0 7  | 0000 0000 0101 1    | 0000 0001 111     | 0001 000     | 0110 00 | -
1 7  | 0000 0000 0111 0    | 0000 0011 0       | 0010 10      | 0110 01 | -
2 7  | 0000 0000 101       | 0000 0010 1       | 0010 01      | 0110 10 | -
3 7  | 0000 0010 0         | 0001 00           | 1000         | 0110 11 | -
0 8  | 0000 0000 0100 0    | 0000 0001 011     | 0000 1111    | 0111 00 | -
1 8  | 0000 0000 0101 0    | 0000 0001 110     | 0001 110     | 0111 01 | -
2 8  | 0000 0000 0110 1    | 0000 0001 101     | 0001 101     | 0111 10 | -
3 8  | 0000 0001 00        | 0000 100          | 0110 1       | 0111 11 | -
0 9  | 0000 0000 0011 11   | 0000 0000 1111    | 0000 1011    | 1000 00 | -
1 9  | 0000 0000 0011 10   | 0000 0001 010     | 0000 1110    | 1000 01 | -
2 9  | 0000 0000 0100 1    | 0000 0001 001     | 0001 010     | 1000 10 | -
3 9  | 0000 0000 100       | 0000 0010 0       | 0011 00      | 1000 11 | -
0 10 | 0000 0000 0010 11   | 0000 0000 1011    | 0000 0111 1  | 1001 00 | -
1 10 | 0000 0000 0010 10   | 0000 0000 1110    | 0000 1010    | 1001 01 | -
2 10 | 0000 0000 0011 01   | 0000 0000 1101    | 0000 1101    | 1001 10 | -
3 10 | 0000 0000 0110 0    | 0000 0001 100     | 0001 100     | 1001 11 | -
0 11 | 0000 0000 0001 111  | 0000 0000 1000    | 0000 0101 1  | 1010 00 | -
1 11 | 0000 0000 0001 110  | 0000 0000 1010    | 0000 0111 0  | 1010 01 | -
2 11 | 0000 0000 0010 01   | 0000 0000 1001    | 0000 1001    | 1010 10 | -
3 11 | 0000 0000 0011 00   | 0000 0001 000     | 0000 1100    | 1010 11 | -
0 12 | 0000 0000 0001 011  | 0000 0000 0111 1  | 0000 0100 0  | 1011 00 | -
1 12 | 0000 0000 0001 010  | 0000 0000 0111 0  | 0000 0101 0  | 1011 01 | -
2 12 | 0000 0000 0001 101  | 0000 0000 0110 1  | 0000 0110 1  | 1011 10 | -
3 12 | 0000 0000 0010 00   | 0000 0000 1100    | 0000 1000    | 1011 11 | -
0 13 | 0000 0000 0000 1111 | 0000 0000 0101 1  | 0000 0011 01 | 1100 00 | -
1 13 | 0000 0000 0000 001  | 0000 0000 0101 0  | 0000 0011 1  | 1100 01 | -
2 13 | 0000 0000 0001 001  | 0000 0000 0100 1  | 0000 0100 1  | 1100 10 | -
3 13 | 0000 0000 0001 100  | 0000 0000 0110 0  | 0000 0110 0  | 1100 11 | -
0 14 | 0000 0000 0000 1011 | 0000 0000 0011 1  | 0000 0010 01 | 1101 00 | -
1 14 | 0000 0000 0000 1110 | 0000 0000 0010 11 | 0000 0011 00 | 1101 01 | -
2 14 | 0000 0000 0000 1101 | 0000 0000 0011 0  | 0000 0010 11 | 1101 10 | -
3 14 | 0000 0000 0001 000  | 0000 0000 0100 0  | 0000 0010 10 | 1101 11 | -
0 15 | 0000 0000 0000 0111 | 0000 0000 0010 01 | 0000 0001 01 | 1110 00 | -
1 15 | 0000 0000 0000 1010 | 0000 0000 0010 00 | 0000 0010 00 | 1110 01 | -
2 15 | 0000 0000 0000 1001 | 0000 0000 0010 10 | 0000 0001 11 | 1110 10 | -
3 15 | 0000 0000 0000 1100 | 0000 0000 0000 1  | 0000 0001 10 | 1110 11 | -
0 16 | 0000 0000 0000 0100 | 0000 0000 0001 11 | 0000 0000 01 | 1111 00 | -
1 16 | 0000 0000 0000 0110 | 0000 0000 0001 10 | 0000 0001 00 | 1111 01 | -
2 16 | 0000 0000 0000 0101 | 0000 0000 0001 01 | 0000 0000 11 | 1111 10 | -
3 16 | 0000 0000 0000 1000 | 0000 0000 0001 00 | 0000 0000 10 | 1111 11 | -
"""

# Tables 9-7 and 9-8: total_zeros | TotalCoeff 1 | 2 | ... | 15
TOTAL_ZEROS_4x4 = """
0  | 1           | 111     | 0101    | 0001 1  | 0101    | 0000 01 | 0000 01 | 0000 01 | 0000 01 | 0000 1 | 0000 | 0000 | 000 | 00 | 0
1  | 011         | 110     | 111     | 111     | 0100    | 0000 1  | 0000 1  | 0001    | 0000 00 | 0000 0 | 0001 | 0001 | 001 | 01 | 1
2  | 010         | 101     | 110     | 0101    | 0011    | 111     | 101     | 0000 1  | 0001    | 001    | 001  | 01   | 1   | 1  | -
3  | 0011        | 100     | 101     | 0100    | 111     | 110     | 100     | 011     | 11      | 11     | 010  | 1    | 01  | -  | -
4  | 0010        | 011     | 0100    | 110     | 110     | 101     | 011     | 11      | 10      | 10     | 1    | 001  | -   | -  | -
5  | 0001 1      | 0101    | 0011    | 101     | 101     | 100     | 11      | 10      | 001     | 01     | 011  | -    | -   | -  | -
6  | 0001 0      | 0100    | 100     | 100     | 100     | 011     | 010     | 010     | 01      | 0001   | -    | -    | -   | -  | -
7  | 0000 11     | 0011    | 011     | 0011    | 011     | 010     | 0001    | 001     | 0000 1  | -      | -    | -    | -   | -  | -
8  | 0000 10     | 0010    | 0010    | 011     | 0010    | 0001    | 001     | 0000 00 | -       | -      | -    | -    | -   | -  | -
9  | 0000 011    | 0001 1  | 0001 1  | 0010    | 0000 1  | 001     | 0000 00 | -       | -       | -      | -    | -    | -   | -  | -
10 | 0000 010    | 0001 0  | 0001 0  | 0001 0  | 0001    | 0000 00 | -       | -       | -       | -      | -    | -    | -   | -  | -
11 | 0000 0011   | 0000 11 | 0000 01 | 0000 1  | 0000 0  | -       | -       | -       | -       | -      | -    | -    | -   | -  | -
12 | 0000 0010   | 0000 10 | 0000 1  | 0000 0  | -       | -       | -       | -       | -       | -      | -    | -    | -   | -  | -
13 | 0000 0001 1 | 0000 01 | 0000 00 | -       | -       | -       | -       | -       | -       | -      | -    | -    | -   | -  | -
14 | 0000 0001 0 | 0000 00 | -       | -       | -       | -       | -       | -       | -       | -      | -    | -    | -   | -  | -
15 | 0000 0000 1 | -       | -       | -       | -       | -       | -       | -       | -       | -      | -    | -    | -   | -  | -
"""

# Table 9-9a: total_zeros | TotalCoeff 1 | 2 | 3
TOTAL_ZEROS_CHROMA_DC = """
0 | 1   | 1  | 1
1 | 01  | 01 | 0
2 | 001 | 00 | -
3 | 000 | -  | -
"""

# Table 9-10: run_before | zerosLeft 1 | 2 | 3 | 4 | 5 | 6 | above 6
RUN_BEFORE = """
0  | 1 | 1  | 11 | 11  | 11  | 11  | 111
1  | 0 | 01 | 10 | 10  | 10  | 000 | 110
2  | - | 00 | 01 | 01  | 011 | 001 | 101
3  | - | -  | 00 | 001 | 010 | 011 | 100
4  | - | -  | -  | 000 | 001 | 010 | 011
5  | - | -  | -  | -   | 000 | 101 | 010
6  | - | -  | -  | -   | -   | 100 | 001
7  | - | -  | -  | -   | -   | -   | 0001
8  | - | -  | -  | -   | -   | -   | 0000 1
9  | - | -  | -  | -   | -   | -   | 0000 01
10 | - | -  | -  | -   | -   | -   | 0000 001
11 | - | -  | -  | -   | -   | -   | 0000 0001
12 | - | -  | -  | -   | -   | -   | 0000 0000 1
13 | - | -  | -  | -   | -   | -   | 0000 0000 01
14 | - | -  | -  | -   | -   | -   | 0000 0000 001
"""


def parse(text):
    """Columns of (key, code) lists; the key is the row's leading numbers."""
    tables = None
    for line in text.strip().splitlines():
        cells = [c.strip() for c in line.split('|')]
        key = tuple(int(w) for w in cells[0].split())
        if tables is None:
            tables = [[] for _ in cells[1:]]
        if len(cells) - 1 != len(tables):
            sys.exit('row %r has %d columns' % (line, len(cells) - 1))
        for i, cell in enumerate(cells[1:]):
            if cell != '-':
                code = cell.replace(' ', '')
                if set(code) - {'0', '1'}:
                    sys.exit('row %r: bad code %r' % (line, cell))
                tables[i].append((key, code))
    return tables


def check_prefix_free(name, codes):
    ordered = sorted(c for _, c in codes)
    for a, b in zip(ordered, ordered[1:]):
        if b.startswith(a):
            sys.exit('%s: %s is a prefix of %s' % (name, a, b))


def build(name, codes, entry_of):
    """Returns (entries, offsets, suffix bits, cap) of the direct-index table."""
    check_prefix_free(name, codes)
    groups = {}
    cap = None
    for key, code in codes:
        if '1' not in code:
            cap = len(code)
            groups.setdefault(len(code), []).append((key, code, ''))
        else:
            z = code.index('1')
            groups.setdefault(z, []).append((key, code, code[z + 1:]))
    if cap is None:
        cap = max(groups) + 1
    entries, offsets, suffix_bits = [], [], []
    for z in range(cap + 1):
        group = groups.get(z, [])
        k = max((len(s) for _, _, s in group), default=0)
        table = [0] * (1 << k)
        for key, code, s in group:
            first = int(s, 2) << (k - len(s)) if s else 0
            for i in range(first, first + (1 << (k - len(s)))):
                table[i] = entry_of(key) << 5 | len(code)
        offsets.append(len(entries))
        suffix_bits.append(k)
        entries.extend(table)
    return entries, offsets, suffix_bits, cap


def emit(out, name, table):
    entries, offsets, suffix_bits, cap = table
    out.append('static const uint16_t %sEntries[%d] = {' % (name, len(entries)))
    for i in range(0, len(entries), 12):
        out.append('    ' + ', '.join('0x%04x' % e for e in entries[i:i + 12]) + ',')
    out.append('};')
    out.append('static const uint16_t %sOffsets[%d] = {%s};' %
               (name, len(offsets), ', '.join(str(o) for o in offsets)))
    out.append('static const uint8_t %sSuffix[%d] = {%s};' %
               (name, len(suffix_bits), ', '.join(str(k) for k in suffix_bits)))
    return '{%sEntries, %sOffsets, %sSuffix, %d}' % (name, name, name, cap)


def generate():
    out = ['// Generated by Tools/CavlcTableGen/cavlctablegen.py --cpp; do not edit.',
           '#include "QelCavlcInternal.h"', '', '// clang-format off']
    coeff = parse(COEFF_TOKEN)
    descriptors = [emit(out, 'kCoeffToken%d' % c, build('coeff_token %d' % c, coeff[c],
                                                         lambda k: k[0] << 5 | k[1]))
                   for c in range(5)]
    out.append('const QelCavlcVlc tblAVC9_5Dec[5] = {%s};' % ', '.join(descriptors))
    for text, prefix, label, array, size in (
            (TOTAL_ZEROS_4x4, 'kTotalZeros', 'total_zeros', 'tblAVC9_7Dec', 16),
            (TOTAL_ZEROS_CHROMA_DC, 'kTotalZerosDc', 'chroma DC total_zeros', 'tblAVC9_9aDec', 4),
            (RUN_BEFORE, 'kRunBefore', 'run_before', 'tblAVC9_10Dec', 8)):
        columns = parse(text)
        descriptors = ['{nullptr, nullptr, nullptr, 0}']
        descriptors += [emit(out, '%s%d' % (prefix, t + 1),
                             build('%s %d' % (label, t + 1), columns[t], lambda k: k[0]))
                        for t in range(size - 1)]
        out.append('const QelCavlcVlc %s[%d] = {%s};' % (array, size, ', '.join(descriptors)))
    out.append('// clang-format on')
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--cpp', required=True, help="output file, '-' for stdout")
    args = parser.parse_args()
    text = generate()
    if args.cpp == '-':
        sys.stdout.write(text)
    else:
        with open(args.cpp, 'w') as f:
            f.write(text)


if __name__ == '__main__':
    main()
