#!/usr/bin/env python3
"""Writes the firmware package fixtures next to this script.

Independent of the C++ code on purpose: records and checksums are built here, zlib
comes from Python and AES-256-CBC from the openssl command-line tool. Rerun only to
change the fixtures; the output is committed, so reading them needs neither tool.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

PACKAGE_INFO = {
    "packagetype": "upgrade",
    "packageversion": "2.0.1",
    "packagedescription": "Fixture",
    "1856,1857": {
        "@-Z": {
            "xmega": {"version": "1.0.7", "filename": "xmega.bin"},
            "fpga": {"version": "2.3.0", "filename": "fpga.bin"},
        }
    },
}


def noise(label, size):
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}:{counter}".encode()).digest()
        counter += 1
    return out[:size]


RECORDS = [
    (1, "packageinfo.json", json.dumps(PACKAGE_INFO, separators=(",", ":")).encode()),
    # Image-like: a vector table, code-ish noise, then erased flash.
    (2, "xmega.bin", bytes(range(32)) + noise("xmega", 200) + b"\xff" * 120),
    (3, "fpga.bin", noise("fpga", 300) + bytes(64)),
    (9, "empty.bin", b""),
]

# A real image is mostly erased flash: 300 KB that zlib packs into a package of under
# 2 KB, far more than 16 times its size.
PADDED_RECORDS = [
    (1, "packageinfo.json", json.dumps(PACKAGE_INFO, separators=(",", ":")).encode()),
    (3, "fpga.bin", bytes(range(32)) + noise("padded", 480) + b"\xff" * (300 * 1024 - 512)),
]


def checksum(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b) & 0xFFFF
        s2 = (s2 + s1) & 0xFFFF
    return (s2 << 16) | s1


def record(rid, name, data, length=None):
    raw = name.encode()
    head = struct.pack("<IHB", len(data) if length is None else length, rid, len(raw)) + raw + data
    return head + struct.pack("<I", checksum(head))


def stream(records):
    return b"".join(record(*r) for r in records)


def bytes_to_key(passphrase):
    # EVP_BytesToKey with SHA-1, no salt, one iteration: D_i = SHA1(D_{i-1} || pass).
    derived, block = b"", b""
    while len(derived) < 48:
        block = hashlib.sha1(block + passphrase.encode()).digest()
        derived += block
    return derived[:32], derived[32:48]


def openssl(passphrase, extra, data=b""):
    env = dict(os.environ, FIXTURE_PASSPHRASE=passphrase)
    args = ["openssl", "enc", "-aes-256-cbc", "-md", "sha1", "-nosalt", "-pass", "env:FIXTURE_PASSPHRASE"] + extra
    return subprocess.run(args, input=data, env=env, capture_output=True, check=True).stdout


def check_derivation(passphrase):
    # The tool's own derivation must be the one the reader uses; stop loudly if not.
    pairs = (line.split("=", 1) for line in openssl(passphrase, ["-P"]).decode().splitlines() if "=" in line)
    shown = {k.strip(): v.strip().lower() for k, v in pairs}
    key, iv = bytes_to_key(passphrase)
    if shown.get("key") != key.hex() or shown.get("iv") != iv.hex():
        sys.exit("openssl enc does not derive key and IV as EVP_BytesToKey(SHA-1, no salt, 1)")


def encrypt(passphrase, data):
    return openssl(passphrase, ["-e"], data)


def package(cipher, compression, body):
    return b"VQFP" + bytes([cipher, compression]) + body


def describe(records):
    return [{"id": r[0], "name": r[1], "size": len(r[2]), "sha256": hashlib.sha256(r[2]).hexdigest()} for r in records]


def main():
    for p in ("mulbero", "oreblum"):
        check_derivation(p)

    plain = stream(RECORDS)
    packed = zlib.compress(plain)
    good = {
        "plain.vqfp": (None, package(0, 0, plain)),
        "zlib.vqfp": (None, package(0, 1, packed)),
        "aes-mulbero.vqfp": ("mulbero", package(1, 0, encrypt("mulbero", plain))),
        "aes-oreblum.vqfp": ("oreblum", package(1, 0, encrypt("oreblum", plain))),
        "aes-zlib.vqfp": ("mulbero", package(1, 1, encrypt("mulbero", packed))),
    }
    padded = zlib.compress(stream(PADDED_RECORDS), 9)
    padded_files = {
        "padded-zlib.vqfp": (None, package(0, 1, padded)),
        "padded-aes-zlib.vqfp": ("mulbero", package(1, 1, encrypt("mulbero", padded))),
    }

    flipped = bytearray(plain)
    second_end = len(record(*RECORDS[0])) + len(record(*RECORDS[1]))
    flipped[second_end - 2] ^= 0x10  # one bit of the second record's stored s2
    overlong = record(*RECORDS[0], length=0xFFFFFFF0) + stream(RECORDS[1:])
    aes_zlib = good["aes-zlib.vqfp"][1]
    cut = 6 + ((len(aes_zlib) - 6) // 2) // 16 * 16  # a download cut at a block boundary
    bad = {
        "bad-checksum.vqfp": (None, package(0, 0, bytes(flipped))),
        "truncated.vqfp": ("mulbero", aes_zlib[:cut]),
        "overlong-length.vqfp": (None, package(0, 0, overlong)),
        "unknown-cipher.vqfp": (None, package(2, 0, plain)),
        "unknown-compression.vqfp": (None, package(0, 2, packed)),
    }

    listing = []
    for name, (passphrase, data) in list(good.items()) + list(bad.items()) + list(padded_files.items()):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        opens = name in good or name in padded_files
        records = PADDED_RECORDS if name in padded_files else RECORDS
        listing.append({
            "file": name,
            "passphrase": passphrase,
            "opens": opens,
            "records": describe(records) if opens else [],
        })
    with open(os.path.join(HERE, "fixtures.json"), "w") as f:
        json.dump({"files": listing}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
