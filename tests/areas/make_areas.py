#!/usr/bin/env python3
"""Writes preset area images straight from the area's byte layout, apart from the
program's own code, so tests can compare what the program builds with them.

Outputs (in the folder given, default: beside this script):
  header_low.bin   header of the window 0x320000..0x800000
  header_high.bin  header of the window 0x1000000..0x2000000
  entries.bin      the entry table of three presets (3 x 64 bytes)
  data.bin         their data, concatenated, each exactly its length
The presets: "A" (19,652 bytes), "ABCDEFGHIJKLMNOPQRST" cut to 16 bytes (19,652
bytes), and "Caf\u00e9" in UTF-8 (256 bytes); byte j of preset p is (7j + 13p) & 0xFF.
"""
import os
import struct
import sys


def header(base, end):
    h = bytearray(b"\xff" * 256)
    h[0] = 0xAA
    h[1] = 0x01
    struct.pack_into(">HHH", h, 2, (end - 0x10000) >> 16, base >> 16, (end >> 16) - (base >> 16))
    struct.pack_into(">I", h, 252, sum(h[:252]))
    return bytes(h)


def preset_data(p, length):
    return bytes(((7 * j + 13 * p) & 0xFF) for j in range(length))


def entry(offset, data, name, file_size, lut_size, slot):
    e = bytearray(64)
    e[0] = 0xA5
    e[1] = 1
    struct.pack_into(">III", e, 2, offset, len(data), sum(data))
    raw = name.encode("utf-8")[:16]
    e[14:14 + len(raw)] = raw
    e[30] = file_size
    e[31] = lut_size
    e[32] = slot
    e[33:60] = b"\xff" * 27
    struct.pack_into(">I", e, 60, sum(e[:60]))
    return bytes(e)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    presets = [("A", 19652, 17, 17), ("ABCDEFGHIJKLMNOPQRST", 19652, 33, 17), ("Caf\u00e9", 256, 17, 17)]
    table = b""
    blob = b""
    offset = 0
    for slot, (name, length, file_size, lut_size) in enumerate(presets):
        data = preset_data(slot, length)
        table += entry(offset, data, name, file_size, lut_size, slot)
        blob += data
        offset += (length & ~0xFF) + 256
    files = {
        "header_low.bin": header(0x320000, 0x800000),
        "header_high.bin": header(0x1000000, 0x2000000),
        "entries.bin": table,
        "data.bin": blob,
    }
    for name, content in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
