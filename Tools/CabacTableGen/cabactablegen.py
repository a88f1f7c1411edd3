#!/usr/bin/env python3
"""Lays the CABAC initialisation values of ctx-init.txt (kept by ctxIdx, as
the standard prints them) out in the slots of the codec's context record.

Prints one line per slot and initialisation row that has a pair:
    <slot> <row> <m> <n>
row 0 is the I row, rows 1..3 cabac_init_idc 0..2. The codec's tests compare
these lines with the tables the codec is built with.

    cabactablegen.py [<ctx-init.txt>]
"""
import os
import sys

# First slot, count and first ctxIdx of every group, in slot order. mb_type
# (slots 3-10) is laid out apart: I slices take ctxIdx 3-10, P slices
# ctxIdx 14-20 in slots 3-9.
LAYOUT = [
    (0, 3, 11),      # mb_skip_flag
    (11, 4, 73),     # coded_block_pattern, luma
    (15, 8, 77),     # coded_block_pattern, chroma
    (23, 4, 60),     # mb_qp_delta
    (27, 3, 399),    # transform_size_8x8_flag
    (30, 2, 68),     # spare copy of the intra mode contexts
    (32, 2, 68),     # prev/rem intra prediction mode
    (34, 4, 64),     # intra_chroma_pred_mode
    (38, 6, 54),     # ref_idx_l0
    (44, 7, 40),     # mvd_l0 horizontal
    (51, 7, 47),     # mvd_l0 vertical
    (58, 3, 21),     # sub_mb_type
    (61, 20, 85),    # coded_block_flag, categories 0-4
    (81, 15, 105),   # significant_coeff_flag, category 0
    (96, 14, 120),   # category 1
    (110, 15, 134),  # category 2
    (125, 15, 402),  # category 5
    (140, 3, 149),   # category 3
    (143, 14, 152),  # category 4
    (157, 15, 166),  # last_significant_coeff_flag, category 0
    (172, 14, 181),  # category 1
    (186, 15, 195),  # category 2
    (201, 15, 417),  # category 5
    (216, 3, 210),   # category 3
    (219, 14, 213),  # category 4
    (233, 10, 227),  # coeff_abs_level_minus1, category 0
    (243, 10, 237),  # category 1
    (253, 10, 247),  # category 2
    (263, 10, 426),  # category 5
    (273, 9, 257),   # category 3
    (282, 10, 266),  # category 4
    (292, 6, 'G0'),  # base_mode_flag, motion_prediction_flag_l0, residual_prediction_flag
]


def parse(path):
    """ctxIdx (int, or 'G<k>') -> {row: (m, n)}."""
    table = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            key, _, rest = line.partition(' ')
            key = key if key.startswith('G') else int(key)
            if '||' in rest:
                first, others = rest.split('||')
                cells = [first] + others.split('|')
                rows = [0, 1, 2, 3]
            elif '|' in rest:
                cells = rest.split('|')
                rows = [1, 2, 3]
            else:
                cells = [rest] * 4
                rows = [0, 1, 2, 3]
            if len(cells) != len(rows):
                sys.exit('%s:%d: expected %d cells' % (path, number, len(rows)))
            pairs = {}
            for row, cell in zip(rows, cells):
                values = [int(v) for v in cell.split()]
                if len(values) != 2:
                    sys.exit('%s:%d: a cell holds one pair' % (path, number))
                pairs[row] = tuple(values)
            if key in table:
                sys.exit('%s:%d: ctxIdx %s twice' % (path, number, key))
            table[key] = pairs
    return table


def slots(table):
    out = {}
    for i in range(8):  # mb_type
        out[(3 + i, 0)] = table[3 + i][0]
        if i < 7:
            for row in (1, 2, 3):
                out[(3 + i, row)] = table[14 + i][row]
    for first, count, ctx in LAYOUT:
        for i in range(count):
            key = 'G%d' % i if isinstance(ctx, str) else ctx + i
            for row, pair in table[key].items():
                out[(first + i, row)] = pair
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'ctx-init.txt')
    for (slot, row), (m, n) in sorted(slots(parse(path)).items()):
        print(slot, row, m, n)


if __name__ == '__main__':
    main()
