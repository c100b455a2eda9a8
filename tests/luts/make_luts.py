#!/usr/bin/env python3
"""Makes the LUT fixtures of the reader tests (standard library only).

    make_luts.py OUTDIR          the small fixtures committed beside this script
    make_luts.py --big OUTDIR    the large .cube and .dat files, made at test time

Every 3-D table samples one smooth, non-separable look (or, for the 5-point
table, seeded random values), so trilinear and tetrahedral readings differ.
"""
import math
import os
import random
import sys


def look(r, g, b):
    red = 0.1 + 0.8 * r * r * (0.7 + 0.3 * g) + 0.1 * b
    green = 0.05 + 0.9 * (0.5 * g + 0.5 * r * b)
    blue = 0.5 + 0.45 * math.sin(2.5 * b - 1.2 * r * g)
    return red, green, blue


def random_table(n, seed):
    rng = random.Random(seed)
    return {(r, g, b): (rng.random(), rng.random(), rng.random())
            for r in range(n) for g in range(n) for b in range(n)}


def look_table(n):
    s = float(n - 1)
    return {(r, g, b): look(r / s, g / s, b / s)
            for r in range(n) for g in range(n) for b in range(n)}


def blue_fastest(n):
    return [(r, g, b) for r in range(n) for g in range(n) for b in range(n)]


def red_fastest(n):
    return [(r, g, b) for b in range(n) for g in range(n) for r in range(n)]


def write(path, lines):
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def write_cube(path, n, table):
    lines = ["# Fernwheel test LUT", 'TITLE "look %d"' % n, "LUT_3D_SIZE %d" % n]
    lines += ["%.6f %.6f %.6f" % table[p] for p in red_fastest(n)]
    write(path, lines)


def write_cube_1d(path, n):
    s = float(n - 1)
    lines = ["LUT_1D_SIZE %d" % n]
    for i in range(n):
        x = i / s
        lines.append("%.6f %.6f %.6f" % (x ** 2.2, x ** 0.8, 0.1 + 0.8 * x))
    write(path, lines)


def twelve_bit(v):
    return int(round(v * 4095))


def write_3dl(path, n, table, mesh):
    lines = []
    if mesh:
        lines.append(" ".join(str(int(round(i * 1023 / (n - 1)))) for i in range(n)))
    lines += ["%d %d %d" % tuple(twelve_bit(v) for v in table[p]) for p in blue_fastest(n)]
    write(path, lines)


def write_dat(path, n, table):
    lines = ["3DLUTSIZE %d" % n]
    lines += ["%.6f %.6f %.6f" % table[p] for p in blue_fastest(n)]
    write(path, lines)


def write_m3d(path, n, table):
    lines = ["channels: 3", "in %d" % (n * n * n), "out 1024", "format: lut", "values red green blue"]
    for index, p in enumerate(blue_fastest(n)):
        lines.append("%d %d %d %d" % ((index,) + tuple(int(round(v * 1023)) for v in table[p])))
    write(path, lines)


def small(out):
    write_cube(os.path.join(out, "random5.cube"), 5, random_table(5, 16))
    write_cube_1d(os.path.join(out, "curve1d17.cube"), 17)
    t17 = look_table(17)
    write_3dl(os.path.join(out, "look17.3dl"), 17, t17, True)
    write_3dl(os.path.join(out, "look17.lut"), 17, t17, False)
    t9 = look_table(9)
    write_m3d(os.path.join(out, "look9.m3d"), 9, t9)
    write_m3d(os.path.join(out, "look9.mga"), 9, t9)


def big(out):
    for n in (17, 25, 32, 33):
        write_cube(os.path.join(out, "look%d.cube" % n), n, look_table(n))
    write_dat(os.path.join(out, "look33.dat"), 33, look_table(33))


def main(argv):
    if len(argv) == 3 and argv[1] == "--big":
        os.makedirs(argv[2], exist_ok=True)
        big(argv[2])
    elif len(argv) == 2:
        os.makedirs(argv[1], exist_ok=True)
        small(argv[1])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
