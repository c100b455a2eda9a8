#!/usr/bin/env python3
"""Writes the seed corpora of the parser targets into corpus/<target>/.

The worker targets' seeds come from runs on the simulated unit instead:
    build/fuzz/tests/fuzz/record_worker_seeds tests/fuzz/corpus
Run from anywhere: python3 tests/fuzz/make-seeds.py
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def package_seeds():
    packages = os.path.join(TESTS, "packages")
    for name in sorted(os.listdir(packages)):
        if name.endswith(".vqfp"):
            with open(os.path.join(packages, name), "rb") as f:
                data = f.read()
            put("fuzz_package_plain", name, data)
            # The record stream alone, for the target that adds the layers itself.
            if name in ("plain.vqfp", "bad-checksum.vqfp", "overlong-length.vqfp"):
                put("fuzz_package_layered", name.replace(".vqfp", ".records"), data[6:])
    put("fuzz_package_layered", "empty", b"")
    # Records whose length claims more than the payload may hold, or more than arrives.
    def record(length, name, data):
        head = struct.pack("<IHB", length, 1, len(name)) + name
        return head + data
    over_cap = record(0x10000001, b"x", b"\0" * 64)
    lying = record(4 << 20, b"x", bytes(range(256)) * 16)
    put("fuzz_package_layered", "over-cap-length.records", over_cap)
    put("fuzz_package_layered", "lying-length.records", lying)
    put("fuzz_package_plain", "zlib-over-cap-length.vqfp", b"VQFP\x00\x01" + zlib.compress(over_cap))
    put("fuzz_package_plain", "zlib-lying-length.vqfp", b"VQFP\x00\x01" + zlib.compress(lying))


COMPONENTS = {
    "ble": ("9.0", "ble.bin"), "fpga": ("2.0", "fpga.bin"), "fx3": ("3.0", "fx3.img"),
    "miranoapp": ("4.0", "app.bin"), "miranoappupgradestorage": ("8.0", "script.bin"),
    "miranodual": ("6.0", "dual.bin"), "miranomac": ("5.0", "mac.bin"),
    "miranostorage": ("7.0", "storage.bin"), "xmega": ("1.0.7", "xmega.bin"),
}


def packageinfo_seeds():
    offered = {k: {"version": v, "filename": f} for k, (v, f) in COMPONENTS.items()}
    full = {"packagetype": "upgrade", "packageversion": "3.1", "packagedescription": "notes",
            "1856": {"A-C": offered, "D": {"xmega": {"version": "1.1", "filename": "missing.bin"}}},
            "1856,1857": {"B": {"fpga": offered["fpga"]}}, "2511": {"@-Z": {}}}
    put("fuzz_packageinfo", "every-component.json", json.dumps(full, indent=1))
    put("fuzz_packageinfo", "minimal.json", '{"packagetype":"upgrade","1856":{"A":{}}}')
    put("fuzz_packageinfo", "ranges.json",
        '{"packagetype":"UPGRADE","1856":{"b":{},"C":{},"@":{},"C-A":{},"A C":{}},'
        '" 1857 ":{"A":{}},",1856,,1857,":{"A":{}},"1858":{"A":{}}}')
    put("fuzz_packageinfo", "not-upgrade.json", '{"packagetype":"restore","1856":{"A":{}}}')
    put("fuzz_packageinfo", "array.json", '[{"packagetype":"upgrade"}]')
    put("fuzz_packageinfo", "repeated-keys.json", '{"packagetype":"upgrade","1856":{"A":{}},"1856":{"B":{}}}')
    # One code listed over and over beside another, over every range twice (the middle
    # character differs) and a letter that names one of them again: one entry each.
    revisions = {}
    for first in "@ABCDEFGHIJKLMNOPQRSTUVWXYZ"[::5]:
        for middle in "-~":
            for last in "@ABCDEFGHIJKLMNOPQRSTUVWXYZ"[::5]:
                revisions[first + middle + last] = {}
    revisions["A-A"] = {"fpga": offered["fpga"]}
    revisions["a"] = {"xmega": offered["xmega"]}
    repeated = '{"packagetype":"upgrade","' + "1856," * 450 + '1857, 1856":' + json.dumps(revisions, separators=(",", ":")) + "}"
    assert len(repeated) <= 4096, len(repeated)
    put("fuzz_packageinfo", "repeated-codes.json", repeated)


def updateindex_seeds():
    index = {"vireo": {
        "qsguide": {"latest": {"version": "1.2", "url": "https://h/guide.pdf"}},
        "firmware": {"latest": {"version": "3.1.10", "url": "https://h/firmware.vqfp"}},
        "vireo-manager-win": {"latest": {"version": "2.0", "url": "http://h/win.exe"}},
        "vireo-manager-osx": {"latest": {"version": "2.1", "url": "http://h/osx.dmg"}}}}
    put("fuzz_updateindex", "index.json", json.dumps(index))
    put("fuzz_updateindex", "odd-versions.json",
        '{"vireo":{"firmware":{"latest":{"version":"10..x.-1.99999999999","url":"ftp://h/f"}}}}')
    put("fuzz_updateindex", "wrong-types.json", '{"vireo":{"firmware":{"latest":[1,2]}},"vireo":3}')
    # Version texts as long as an input may be: dots, and a part past 64 bits. The input
    # also reads as two texts either side of a NUL byte.
    dotted = "1" + "." * 3900 + "2"
    put("fuzz_updateindex", "long-dotted.json",
        '{"vireo":{"firmware":{"latest":{"version":"' + dotted + '","url":"https://h/f"}}}}')
    put("fuzz_updateindex", "two-texts.txt", " 3.1.2.7" + "." * 1500 + "\0" + "+3.01. 2" + "9" * 40 + "." * 1500)


def hex_seeds():
    for name in ("radio-app.hex", "radio-app-boundary.hex"):
        with open(os.path.join(TESTS, "hex", name), "rb") as f:
            put("fuzz_hexline", name, f.read())
    # objcopy's own output for a small image, LF line ends this time.
    with tempfile.TemporaryDirectory() as scratch:
        binary = os.path.join(scratch, "small.bin")
        out = os.path.join(scratch, "small.hex")
        with open(binary, "wb") as f:
            f.write(bytes((i * 29 + 3) & 0xFF for i in range(300)))
        subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x0800FFC0",
                        binary, out], check=True)
        with open(out, "rb") as f:
            put("fuzz_hexline", "objcopy-small.hex", f.read())
    put("fuzz_hexline", "faults.hex", ":0400000001020304F2\n:0100000041BE\n:020000040801F0\n:00000001FF\n")


def radio_answer(status, echo, payload):
    return bytes([0x00, ord("$"), 0, status, 0, echo, 0, len(payload)]) + payload


def scanner_seeds():
    # mode, expected, then reads: a length byte and its bytes.
    def reads(*chunks):
        return b"".join(bytes([len(c)]) + c for c in chunks)
    answer = radio_answer(1, 0x20, b"\x01\x02\x03")
    put("fuzz_radioscanner", "answer", bytes([0, 0x20]) + reads(answer))
    put("fuzz_radioscanner", "split", bytes([0, 0x20]) + reads(answer[:5], answer[5:]))
    trace = bytes([0xB7, 0xBB, 0, 0, 0, 1]) + bytes(7) + bytes([0xD9])
    put("fuzz_radioscanner", "trace-then-answer", bytes([0, 0x20]) + reads(trace + radio_answer(1, 0x11, b"x"), answer))
    put("fuzz_radioscanner", "nak", bytes([0, 0x20]) + reads(radio_answer(2, 0x20, b"")))
    put("fuzz_radioscanner", "empty-length", bytes([0, 0x20]) + reads(bytes([0, 0x24, 0, 1, 0, 0x20, 0, 0x8E])))
    start = radio_answer(1, 0x8C, b"") + bytes([0xAA, 0xBB, 0x8C, 4, 1, 2, 3, 4, 0])
    put("fuzz_radioscanner", "bootloader-start", bytes([0x80]) + reads(start))
    name = bytes([0, 0, 0, 30]) + b"Living Room".ljust(30, b"\0")
    put("fuzz_radioscanner", "name-short-form", bytes([1, 0x31]) + reads(*([b"\0"] * 11 + [name])))


def console_seeds():
    lines = ["miranoside", "storagerestore", "traceoff", "traceon", "miranorestart",
             "storagereadrange name=10,20", "storage 1,2,300", "storage 7=1,2,3",
             "storagerx2tx 3,4", "storagerx2tx 5=9,8", "apicmd 59", "apicmd 59,ff", "apicmd 60=01,0a",
             "maccmd 1,2", "maccmd 5=1,2", "fpgareset", "osdname", "osdname =Kitchen"]
    for i, line in enumerate(lines):
        put("fuzz_consolecommand", "line-%02d" % i, line)


def analytics_seeds():
    # A flag byte (bit 0: the server confirms), a count, and a piece the file holds that many
    # times, then after a zero byte a tail.
    def cache(confirm, piece, times=1, tail=None):
        data = bytes([1 if confirm else 0]) + struct.pack("<H", times) + piece
        return data if tail is None else data + b"\0" + tail
    body = b"v=1&tid=UA-10000000-1&cid=5c1d&t=event&ec=Upgrade&ea=Controller&el=1.0.7&ev=1\n"
    put("fuzz_analytics_cache", "confirmed", cache(True, body * 3))
    put("fuzz_analytics_cache", "refused", cache(False, body + b"\n  \n" + body.replace(b"ev=1", b"ev=2")))
    put("fuzz_analytics_cache", "crlf-no-end", cache(True, body.replace(b"\n", b"\r\n") + b"v=1&t=event"))
    # The reader's bounds: 4,096 bytes a line, the newest 1,000 lines, the file's last 4,097,000 bytes.
    put("fuzz_analytics_cache", "line-at-cap", cache(False, b"a", 4096, b"\n" + body))
    put("fuzz_analytics_cache", "line-past-cap", cache(False, b"b", 4097, b"\n" + body))
    put("fuzz_analytics_cache", "over-long-line", cache(True, b"x", 5000, b"\n" + body * 2))
    put("fuzz_analytics_cache", "newest-1000-lines", cache(True, body, 1100))
    put("fuzz_analytics_cache", "past-read-limit-no-line-end", cache(True, b"x" * 100, 65535, b"\n" + body))
    put("fuzz_analytics_cache", "past-read-limit-lines", cache(True, body, 65535))
    put("fuzz_analytics_cache", "past-read-limit-long-lines", cache(False, b"c" * 4000 + b"\n", 65535, body))


def mrn_seeds():
    def header(entries, bad_trailing=False):
        head = bytearray(27)
        head[1] = 3
        head[5] = 0x42
        head[22] = 1
        head[23:27] = struct.pack("<I", len(entries))
        body = bytearray(head)
        for kind, device, size in entries:
            entry = bytearray(15)
            entry[0] = kind
            entry[1] = device
            entry[7:11] = struct.pack("<I", size)
            if bad_trailing:
                entry[11] = 1
            body += entry
        body += bytes(256 - len(body))
        return bytes(body)
    four = [(1, 1, 1000), (2, 1, 500), (3, 2, 64), (1, 2, 1000)]
    put("fuzz_mrnheader", "four-entries", header(four) + bytes(range(256)) * 2)
    put("fuzz_mrnheader", "fourteen-entries", header(four * 3 + four[:2]))
    put("fuzz_mrnheader", "bad-entry", header(four, bad_trailing=True))
    put("fuzz_mrnheader", "cut", header(four)[:100])


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def trace_packet(payload):
    head = bytes([0x02, 0xA1, 1, (len(payload) + 3) & 0xFF, 1, 0])
    head += bytes([crc8(head)])
    packet = head + payload
    return packet + bytes([crc8(packet)])


def application_trace(index, arguments):
    payload = bytes([0, 0x5A]) + struct.pack("<I", index) + bytes([0xA5])
    for argument in arguments:
        payload += bytes([len(argument)]) + argument
    return trace_packet(payload)


def mac_record(index, arguments):
    record = struct.pack(">H", index) + b"\x33"
    for argument in arguments:
        record += b"\x44" + struct.pack(">H", len(argument)) + argument
    return record


def trace_seeds():
    definitions = [(1, "boot %d of %u"), (2, "name %s at 0x%08x"), (3, "%c%c &amp; &lt;done&gt; %%"),
                   (7, "%-5d|%5.2x|%lu|%s"), (8, "v=%2147483647d"), (9, "%-99999999s|%02147483647x|")]
    xml = '<?xml version="1.0" encoding="ISO-8859-1"?>\n<root>\n'
    for index, text in definitions:
        xml += "  <index>%d</index>\n  <string>%s</string>\n" % (index, text)
    xml = (xml + "</root>\n").encode()

    def seed(flags, records):
        out = bytes([flags]) + struct.pack("<H", len(xml)) + xml
        for capacity, record in records:
            out += bytes([capacity, len(record)]) + record
        return out
    app = [(200, application_trace(1, [b"\x00\x05", b"\x00\x00\x00\x09"])),
           (16, application_trace(2, [b"\x00", b"\x12\x34\x56\x78"])),
           (255, application_trace(3, [b"A", b"B"])),
           (255, trace_packet(b"\xff" + b"native text\0")),
           (40, application_trace(999, []))]
    put("fuzz_traces", "application", seed(0, app))
    # Widths far past any line: each line must cost what a plain %d costs.
    wide = [(255, application_trace(8, [b"\x00\x05"])), (255, application_trace(9, [b"\x00\x00\x00\x01", b"\x07"]))]
    put("fuzz_traces", "wide", seed(0, wide))
    mac = [(200, mac_record(1, [b"\x00\x05", b"\x00\x09"])), (8, mac_record(2, [b"\x00", b"\x01\x02\x03\x04"]))]
    put("fuzz_traces", "mac", seed(1, mac))


def bootloader_packet(kind, body):
    packet = bytes([kind]) + body
    return packet + bytes([crc8(packet)])


def packetreader_seeds():
    # Read lengths first (a count, then the lengths), then the stream.
    answer = trace_packet(b"\xff\x03\x07\xea\x03\x21\x22\x23")
    ack = bootloader_packet(0x10, b"\x0a\x00\x03\x00")
    nack = bootloader_packet(0x11, b"\x0a\x00\x03\x00\x34\x12")
    data = bootloader_packet(0x04, b"\x0a\x00\x07\x00\x05" + b"\x00" * 5)
    status = bootloader_packet(0x02, b"\x0a\x00\x03\x00\x00\x01")
    put("fuzz_packetreader", "packets", bytes([0]) + answer + ack + nack + data + status)
    put("fuzz_packetreader", "byte-at-a-time", bytes([1, 1]) + answer[:4] + answer + b"\x02\xa1" + ack)
    put("fuzz_packetreader", "noise", bytes([3, 2, 0, 5]) + bytes.fromhex("1055100100050065") + answer[:12] + answer)
    put("fuzz_packetreader", "false-starts", bytes([2, 7, 3]) + bytes.fromhex("02020202000205050001") + b"\x02\xa1\x03" * 40)
    # Hostile streams: every start is rejected after the longest frame its length byte asks
    # for, starts at each byte, and frames that fail each check with a packet inside them.
    put("fuzz_packetreader", "repeated-04ff", bytes([0]) + b"\x04\xff" * 600)
    put("fuzz_packetreader", "dense-starts", bytes([1, 200]) + bytes.fromhex("0404020202ffffff") * 150)
    put("fuzz_packetreader", "start-bytes", bytes([2, 255, 9])
        + b"".join(bytes([start]) * 300 for start in (0x02, 0x04, 0x10, 0x11)) + b"\x02\xa1" * 150)
    def broken(packet, index):
        return packet[:index] + bytes([packet[index] ^ 0x5A]) + packet[index + 1:]
    long_header = b"\x02\xa1\x03\x02\x01\x00"
    long_header += bytes([crc8(long_header)])
    failing = [broken(answer, 6), broken(answer, len(answer) - 1), broken(answer, 9), long_header + ack + b"\x00" * 240,
               broken(data, len(data) - 1), broken(status, len(status) - 1), broken(ack, 5), broken(nack, 7),
               b"\x04" + nack[:5] + nack, b"\x02\x00\x00" + ack]
    put("fuzz_packetreader", "failed-checks", bytes([3, 64, 1, 255]) + b"".join(f + ack for f in failing) + answer)
    # Packets of the longest lengths, each behind a start whose frame is as long and fails.
    fill = bytes(0x30 + i % 64 for i in range(255))
    longest = [trace_packet(fill), bootloader_packet(0x04, b"\x0a\x00\x08\x00\xff" + fill),
               bootloader_packet(0x02, b"\x0a\x00\xff" + fill)]
    put("fuzz_packetreader", "longest", bytes([3, 255, 7, 200]) + b"".join(long_header + p for p in longest) + answer)


def worker_exchange_seed():
    # The exchange form: the first byte odd, the plan (command, capacity pairs) last.
    folder = os.path.join(CORPUS, "fuzz_worker_info")
    recorded = os.path.join(folder, "pass-951")
    if os.path.exists(recorded):
        with open(recorded, "rb") as f:
            transfers = f.read()[1:]
        put("fuzz_worker_info", "exchanges-951", b"\x01" + transfers + bytes([0x20, 8, 0x21, 64] * 16))


def lut_seeds():
    # The selector byte (lutseed.h): the extension's place in color/lutformats.h (dat 3dl cube
    # lut m3d mga) + 16 * size index (17 first), + 0x80 to have the rest repeated past the
    # reader's 64 KiB line limit.
    luts = os.path.join(TESTS, "luts")
    for name, selector in (("random5.cube", 2), ("curve1d17.cube", 2 + 16), ("look9.m3d", 4), ("look9.mga", 5 + 32),
                           ("look17.3dl", 1), ("look17.lut", 3)):
        with open(os.path.join(luts, name), "rb") as f:
            data = f.read()
        # The large ones cut to their first lines: the fuzzer grows them back.
        put("fuzz_lutreader", name, bytes([selector]) + data[:3000])
    put("fuzz_lutreader", "two-point.dat", bytes([0]) + b"0 0 0\n1 1 1\n" * 4)
    put("fuzz_lutreader", "long-line.cube", bytes([0x80 | 2]) + b"LUT_3D_SIZE 2 # 0.5 0.5 0.5 ")
    put("fuzz_lutreader", "long-rows.dat", bytes([0x80]) + b"\xef\xbb\xbf0 0 0\n1 1 1\n" * 4)
    # A size line told again and again, and sizes raised after rows were read.
    put("fuzz_lutreader", "in-lines.m3d", bytes([4]) + b"in 8\n" * 400 + b"out 1024\n" + b"1 1023 0 512\n" * 8)
    put("fuzz_lutreader", "grown.cube", bytes([2 + 48]) + b"LUT_3D_SIZE 2\n1 0 0\n0 1 0\nLUT_3D_SIZE 3\n0 0 1\n"
        + b"LUT_3D_INPUT_RANGE 0 2\n" * 3 + b"LUT_3D_SIZE 9\n0.5 0.5 0.5\n")


def presetarea_seeds():
    areas = os.path.join(TESTS, "areas")
    with open(os.path.join(areas, "entries.bin"), "rb") as f:
        table = f.read()
    with open(os.path.join(areas, "data.bin"), "rb") as f:
        data = f.read()
    put("fuzz_presetarea", "script-area", struct.pack("<H", len(table)) + table + data[:3000])
    put("fuzz_presetarea", "no-entries", struct.pack("<H", 64) + b"\xff" * 64)


def channel_frame(channel, payload):
    return b"\x12\x34" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


def ostrastream_seeds():
    # A mode byte (0x80: a channel is claimed, low three bits: how many times, 0 for always),
    # the claimed channel, read lengths (a count, then the lengths), then the stream.
    record = b"\xb7\xaa\x02\x10\xd9\x20\xd9\xd9\x01\xd9"
    frames = (channel_frame(0, b"\x02\xa1\x03") + channel_frame(1, record) + channel_frame(1, b"\xb7\xbb\x03")
              + b"\x00\xff\x12\x55\x34\x00\x00\x02\xab\xcd" + channel_frame(1, b"\x05\xd9\xb7"))
    put("fuzz_ostrastream", "frames", bytes([0, 0, 0]) + frames)
    put("fuzz_ostrastream", "frames-in-reads", bytes([0, 0, 3, 1, 7, 2]) + frames)
    answer = channel_frame(1, b"\xb7\xaa\x00\x10\xd9") + channel_frame(96, b"\x00") + b"\x12\x34\x60\x00\x00" \
        + channel_frame(96, b"\x01") + channel_frame(1, b"\xb7")
    put("fuzz_ostrastream", "claimed-once", bytes([0x81, 96, 2, 4, 1]) + answer)
    put("fuzz_ostrastream", "claimed-always", bytes([0x80, 96, 1, 5]) + answer)
    dropped = b"\x12\x34\x00\x00\x00" + b"\x12\x34\x60\x02\x00" + b"\x01" * 512 + channel_frame(0, b"\x12" * 511)
    put("fuzz_ostrastream", "lengths", bytes([0x81, 96, 2, 200, 255]) + dropped)
    full = b"\xb7\xaa\x00" + b"\x01" * 511 + b"\xd9\x02\xd9\xb7\xbb\x01\x07\xd9\xb7"
    put("fuzz_ostrastream", "long-records", bytes([0, 0, 1, 250]) + channel_frame(2, full[:300]) + channel_frame(2, full[300:]))


def body_seeds():
    # Byte 0: bit 0 deflate (else gzip), bits 1 to 3 the cap's index; byte 1: the pieces.
    def gzip_of(data):
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        return z.compress(data) + z.flush()

    def bare_of(data):
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        return z.compress(data) + z.flush()

    text = json.dumps({"vireo": {"firmware": {"latest": {"version": "2.0.1", "url": "http://x/p.bin"}}}}).encode()
    cap_4096, cap_65536 = 3 << 1, 5 << 1
    put("fuzz_bodyinflater", "gzip-index", bytes([cap_4096, 7]) + gzip_of(text))
    put("fuzz_bodyinflater", "zlib-index", bytes([cap_4096 | 1, 7]) + zlib.compress(text, 9))
    put("fuzz_bodyinflater", "bare-deflate-index", bytes([cap_4096 | 1, 7]) + bare_of(text))
    put("fuzz_bodyinflater", "gzip-at-the-cap", bytes([cap_65536, 3]) + gzip_of(b"b" * 65536))
    put("fuzz_bodyinflater", "gzip-bomb", bytes([cap_65536, 9]) + gzip_of(b"\0" * (1 << 20)))
    put("fuzz_bodyinflater", "zlib-bomb", bytes([cap_65536 | 1, 9]) + zlib.compress(b"\0" * (1 << 20), 9))
    put("fuzz_bodyinflater", "gzip-cut-short", bytes([cap_4096, 1]) + gzip_of(text)[:-6])
    put("fuzz_bodyinflater", "gzip-trailing", bytes([cap_4096, 1]) + gzip_of(text) + b"more")
    put("fuzz_bodyinflater", "gzip-two-members", bytes([cap_4096, 5]) + gzip_of(text) + gzip_of(text))
    put("fuzz_bodyinflater", "content-encoding", b"x-GZip")


if __name__ == "__main__":
    package_seeds()
    packageinfo_seeds()
    updateindex_seeds()
    hex_seeds()
    scanner_seeds()
    console_seeds()
    analytics_seeds()
    mrn_seeds()
    trace_seeds()
    packetreader_seeds()
    worker_exchange_seed()
    lut_seeds()
    presetarea_seeds()
    ostrastream_seeds()
    body_seeds()
