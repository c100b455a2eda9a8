"""Applies a LUT file with OpenColorIO (linear interpolation) to the n^3 nodes
(i, j, k) / (n - 1), red slowest, and writes the results to stdout as
little-endian float32 triples. Run with Debian's /usr/bin/python3:

    /usr/bin/python3 ocio_apply.py FILE N
"""
import struct
import sys

import PyOpenColorIO as OCIO


def main(argv):
    path, n = argv[1], int(argv[2])
    config = OCIO.Config.CreateRaw()
    transform = OCIO.FileTransform(src=path, interpolation=OCIO.INTERP_LINEAR,
                                   direction=OCIO.TRANSFORM_DIR_FORWARD)
    processor = config.getProcessor(transform).getDefaultCPUProcessor()
    s = float(n - 1)
    pixels = []
    for r in range(n):
        for g in range(n):
            for b in range(n):
                pixels += [r / s, g / s, b / s]
    out = processor.applyRGB(pixels)
    sys.stdout.buffer.write(struct.pack("<%df" % len(out), *out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
