#!/usr/bin/env python3
"""Writes the default colour presets shipped beside the program.

The folder gets a few .cube LUTs of our own: an identity and two simple looks.
Every file in the folder becomes one preset, named by the file name up to its
first dot, so the names here are what the user sees.
"""

import argparse
import os


def identity(r, g, b):
    return r, g, b


def warm(r, g, b):
    # A gentle warm balance: a little more red, a little less blue.
    return min(1.0, r * 1.06 + 0.01), g, max(0.0, b * 0.92)


def contrast(r, g, b):
    # A soft S-curve on each channel around mid grey.
    def curve(x):
        return x * x * (3.0 - 2.0 * x) * 0.6 + x * 0.4
    return curve(r), curve(g), curve(b)


LOOKS = [
    ("Identity.cube", "Identity", identity),
    ("Warm.cube", "Warm", warm),
    ("Contrast.cube", "Contrast", contrast),
]


def write_cube(path, title, look, size):
    lines = ['TITLE "%s"' % title, "LUT_3D_SIZE %d" % size, ""]
    step = 1.0 / (size - 1)
    # .cube rows run with red fastest.
    for b in range(size):
        for g in range(size):
            for r in range(size):
                out = look(r * step, g * step, b * step)
                lines.append("%.6f %.6f %.6f" % tuple(min(1.0, max(0.0, c)) for c in out))
    tmp = path + ".tmp"
    with open(tmp, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder", help="the defaultLUTs folder to fill")
    parser.add_argument("--size", type=int, default=17, choices=(17, 33))
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    for name, title, look in LOOKS:
        write_cube(os.path.join(args.folder, name), title, look, args.size)


if __name__ == "__main__":
    main()
