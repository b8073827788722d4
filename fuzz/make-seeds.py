#!/usr/bin/env python3
# Writes the seed corpus of every fuzz target (fuzz/corpus/TARGET/): small
# inputs in each target's own input format that reach its main paths.  Run
# it again after changing a format; the fuzzers grow their own corpus from
# these under build/fuzz-runs/.
import os, struct

here = os.path.dirname(os.path.abspath(__file__))

def packet(op, body):
    p = bytearray(b"QX") + struct.pack(">H", 5 + len(body) + 1) + bytes([op]) + bytes(body)
    x = 0
    for b in p:
        x ^= b
    return bytes(p + bytes([x]))

def request(op, seq, operands=b""):
    return packet(op, bytes([seq]) + operands)

def ack(seq, result):
    return request(3, seq, struct.pack(">i", result))

def upload(seq, addr, data):
    return request(5, seq, struct.pack(">II", addr, len(data)) + data)

def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def raw_piece(b):  # framer targets: a raw piece
    assert len(b) < 256
    return bytes([0, len(b)]) + b

def built_piece(op, seq, operands, kind=1):
    return bytes([kind, len(operands), op, seq]) + operands

# qx_serial: flags, rx_expected, pieces
discover = request(0, 0, struct.pack(">I", 57600) + bytes([0, 0x11, 0x22, 0x33, 0x44, 0x55, 10, 1, 2, 3]))
write("qx_serial", "ack-raw", bytes([0x01, 1]) + raw_piece(ack(1, 0)))
write("qx_serial", "upload-raw", bytes([0x01, 1]) + raw_piece(upload(1, 0x1000, bytes(range(64)))))
write("qx_serial", "progress-poll", bytes([0x05, 1]) + raw_piece(request(14, 1, struct.pack(">I", 50))) + b"\x00")
write("qx_serial", "built-upload", bytes([0x01, 1]) + built_piece(5, 1, struct.pack(">II", 0x1100, 16) + bytes(16), kind=1 | 4 | 8))
write("qx_serial", "request-ack", bytes([0x19, 1]) + raw_piece(ack(0, 0x51584F4B)) + raw_piece(ack(1, 0x51584F4B)))
write("qx_serial", "discover-detach", bytes([0x00, 0]) + raw_piece(discover) + raw_piece(request(2, 1)))
write("qx_serial", "split-frame", bytes([0x01, 1]) + raw_piece(ack(1, 5)[:6]) + b"\xff" + raw_piece(ack(1, 5)[6:]))

# qx_datagram: flags, rx_expected, datagrams
def dgram(b, kind=0):
    assert len(b) < 256
    return bytes([kind, len(b)]) + b
write("qx_datagram", "ack", bytes([0x01, 1]) + dgram(ack(1, 0)))
write("qx_datagram", "upload", bytes([0x01, 1]) + dgram(upload(1, 0x1000, bytes(100))))
write("qx_datagram", "stranger", bytes([0x01, 1]) + bytes([64, len(ack(1, 0))]) + ack(1, 0) + b"\x0a\x00\x00\x09")
write("qx_datagram", "nop-request", bytes([0x05, 1]) + dgram(ack(0, 0x51584F4B)) + dgram(ack(1, 0x51584F4B)))
write("qx_datagram", "discover-attach", bytes([0x22, 0]) + dgram(discover) + dgram(ack(0, 0)) + dgram(ack(1, 0x51584F4B)) + dgram(ack(2, 0x51584F4B)))
write("qx_datagram", "detach", bytes([0x01, 1]) + dgram(request(2, 1)))

# console: flags (state | model << 3 | use net << 7), faults (1: reads
# fail after a count, 2: writes fail after a count, each count a byte that
# follows), pieces
def text(t):
    out = b""
    while t:
        p, t = t[:253], t[253:]
        n = (len(p) - 1) // 4
        n = min(n, 0x3F)
        take = n * 4 + 1
        out += bytes([n]) + p[:take]
        t = p[take:] + t
    return out
def console(flags, pieces, faults=b"\x00"):
    return bytes([flags]) + faults + pieces
write("console", "banner", console(0, text(b"\r\nBMON 2.31\r\nSylvaran Q\x00X110\r")))
write("console", "banner-ok", console(0, text(b"Sylvaran Q\x00X230\r") + text(b"ok\n")))
write("console", "loading", console(2, text(b"loading instr. file\r\n")))
write("console", "second-stage", console(4 | (5 << 3), text(b"2ND STAGE\r\n") + text(b"entering serial loop...\r\n")))
write("console", "no-ca", console(5 | (5 << 3), text(b"NO CA FOUND\r\n")))
write("console", "serial-loop-net", console(5 | (5 << 3) | 0x80, text(b"entering serial loop...\r\n")))
write("console", "loader-frames", console(3, text(ack(1, 0) + b"Sylvaran Q\x00X110\r")))
write("console", "endless", console(1, bytes([0xC0 | 15]) + b"x" * 61 + bytes([200])))
# the line fails during the loader upload (after 40 writes) and under a banner
write("console", "upload-write-fails", console(2, text(b"loading instr. file\r\n"), b"\x02\x28"))
write("console", "read-fails", console(0, text(b"Sylvaran Q\x00X210\r") + text(b"ok\n"), b"\x01\x01"))

# box_line: flash maximum, bar choice, pieces of the stream
def lines(t):
    out = b""
    while t:
        p, t = t[:33], t[33:]
        out += bytes([1]) + p  # 33 bytes a piece
    return out
head = struct.pack(">I", 0x02000000) + bytes([1])
write("box_line", "report", head + lines(b"+++ erasing flash\r\n--- 009 progress: 00012000 / 00800000\r\n--- 009 progress: 1a2b\r\n*** 010 image received\r\n*** 999 flashing done\r\n"))
write("box_line", "failure", head + lines(b"!!! 017 write error\r\n"))
write("box_line", "hostile", head + lines(b"--- 009 progress: -5 / 00800000\r\n--- 009 progress: ffffffff / ffffffff\r\n--- 009 progress: 123456789\r\n"))

# http jobs: flags, [junk], answer, report
def http(serial, answer, report, junk=b"", flags=0x40, image=0):
    out = bytes([image, flags])
    if serial:
        out += struct.pack(">H", len(junk)) + junk
    return out + struct.pack(">H", len(answer)) + answer + report
ok = b"HTTP/1.1 200 OK\r\n\r\n"
good = b"+++ erasing flash\r\n--- 009 progress: 00001000 / 00002000\r\n--- 009 progress: 2000\r\n*** 999 flashing done\r\n"
for target, serial in (("http_tcp", False), ("http_serial", True)):
    tail = b"entering serial loop...\r" if serial else b""
    write(target, "success", http(serial, ok, good + tail, b"HTTP/1.1 404 Not Found\r\n\r\n"))
    write(target, "refused", http(serial, b"HTTP/1.1 403 Forbidden\r\n\r\n", b""))
    write(target, "write-error", http(serial, ok, b"!!! 017 write error\r\n" + tail))
    write(target, "never-reads", http(serial, ok, good, flags=0x41))
    write(target, "hang-up", http(serial, ok, b"--- 009 progress: 1000\r\n", flags=0x42))
    write(target, "endless-line", http(serial, ok, b"--- 009 progress: " + b"0" * 5000))
    write(target, "back-in-loop", http(serial, ok, b"+++ erasing\r\n" + tail))
    write(target, "empty-image", http(serial, ok, good + tail, image=5))

# backup: flags, then the box's pieces
write("backup", "honest-serial", bytes([0]))
write("backup", "honest-net", bytes([1]))
write("backup", "blocks", bytes([0]) + bytes([(15 << 3) | 0]) * 4)
write("backup", "out-of-range", bytes([0, 2]) + struct.pack(">hH", -32000, 1000) + bytes([2]) + struct.pack(">hH", 4095, 2000))
write("backup", "wrong-count", bytes([1, 4 | 8 | 16]) + struct.pack(">i", 0x10000))
write("backup", "long-field", bytes([0, 3, 100, 0xFF, 0xFF, 0xFF, 0xFF]))
write("backup", "repeat", bytes([0, 0, 5, 5, 5]))
# Whole downloads from the script, long enough that the fuzzer's length
# limit starts where a download's worth of pieces fits: the 4 KiB area in
# blocks of every size, a damaged packet, a repeat, a pause and a block
# elsewhere on the way; over the line and over UDP.
def whole(flags, salt):
    out = bytearray([flags])
    i = 0
    while len(out) < 600:
        k = (i * 7 + salt) % 11
        if k == 3:
            out += bytes([3, 40, 0x00, 0x00, 0x10, 0x00])
        elif k == 5:
            out += bytes([5])
        elif k == 7:
            out += bytes([7])
        elif k == 9:
            out += bytes([2]) + struct.pack(">hH", (i % 5) - 2, 512)
        else:
            out += bytes([((i * 3 + salt) % 32) << 3])
        i += 1
    return bytes(out)
write("backup", "whole-serial", whole(0, 1))
write("backup", "whole-net", whole(1, 4))
# In-order blocks of many sizes and pauses only: a backup that succeeds.
def clean(flags):
    out = bytearray([flags])
    total, i = 0, 0
    while True:
        k = (i * 5) % 32
        if total + 1 + k * 64 > 0x1000:
            break
        total += 1 + k * 64
        out += bytes([k << 3])
        if i % 3 == 2:
            out += bytes([7])
        i += 1
    return bytes(out)  # the box sends the rest when the script ends
write("backup", "clean-serial", clean(0))
write("backup", "clean-net", clean(1))

# loader_set: constants kind (0 absent, 1 text, 2 FIFO, 3 folder, 4 too
# long, 5 dangling link, 6 readable by all), its text, the image mask
# (bit 15: the images' kinds follow), the build's image to put there
# (index, offset of a byte to change, its value), the images' bytes
def loader_set(kind, text, mask=0, built=0xFF, at=0xFFFFFFFF, value=0, images=b""):
    return (bytes([kind]) + struct.pack(">H", len(text)) + text + struct.pack(">H", mask)
            + bytes([built]) + struct.pack(">I", at) + bytes([value]) + images)
good_constants = (b"# from the maker\ncipher-key = 00112233445566778899aabbccddeeff\n"
                  b"cipher-iv = 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\n"
                  b"loader-header = 5A544C44 52303100 00000010 C33CA55A\n")
write("loader_set", "constants", loader_set(1, good_constants))
write("loader_set", "constants-shared", loader_set(6, good_constants))
write("loader_set", "constants-bad", loader_set(1, b"cipher-key = 0011\ncipher-iv = zz\nloader-header\n"))
write("loader_set", "constants-twice", loader_set(1, good_constants + b"cipher-iv = 00112233445566778899aabbccddeeff\n"))
write("loader_set", "built-image", loader_set(1, good_constants, built=0))
write("loader_set", "built-changed", loader_set(0, b"", built=3, at=0, value=0x42))
write("loader_set", "images-short", loader_set(1, good_constants, mask=0x0003,
                                               images=struct.pack(">H", 4) + b"\x7fELF" + struct.pack(">H", 3) + b"abc"))
write("loader_set", "images-kinds", loader_set(2, b"", mask=0x8000 | 0x01F0,
                                               images=b"".join(bytes([k]) + struct.pack(">H", 0) for k in range(5))))
write("loader_set", "too-long", loader_set(4, b""))
write("loader_set", "dangling", loader_set(5, b"", built=8))

# records: query (bit 0 outcome of length bits 4..7, bit 1 a slot of 3,
# bit 2 a since, bit 3 the pending table), then the file: mode (bit 0 the
# file's bytes, bit 1 a pending table too) and rows of 22 (23) values, each
# a kind byte (0 null, 1 number, 2 text, 3 blob or real; the length in bits
# 2..7) and its bytes
def value_text(t):
    return bytes([2 | (len(t) << 2)]) + t
def record_row(outcome=b"succeeded", extra=b""):
    vals = [b"0b7a1f9e-1", b"2027-01-05T01:02:03.456Z", b"2027-01-05T01:03:00.000Z", b"bench", b"1.0.0",
            b"window", b"ttyUSB0", b"/dev/ttyUSB0", b"QX110", b"02-5A-7E-00-00-01", b"", b"serial", b"flash",
            b"/tmp/a.img"]
    out = b"".join(value_text(v) for v in vals)
    out += bytes([1]) + struct.pack(">I", 123456)
    out += b"".join(value_text(v) for v in [b"1A2B3C4D", b"", b"", outcome])
    out += bytes([1]) + struct.pack(">I", 0) + value_text(b"") + bytes([1]) + struct.pack(">I", 0)
    return out + extra
write("records", "one", bytes([0, 0]) + record_row())
write("records", "query-outcome", bytes([1 | (9 << 4)]) + b"succeeded" + bytes([0]) + record_row() + record_row(b"failed"))
write("records", "pending", bytes([8, 2]) + record_row(extra=value_text(b"pg://server")))
write("records", "odd-values", bytes([0, 0]) + bytes([3 | (4 << 2)]) + b"\xff\xfe\x00x" + bytes([0x83]) + struct.pack(">I", 7) + bytes([2 | (3 << 2)]) + b"\xc3\x28a")
write("records", "not-a-database", bytes([0, 1]) + b"SQLite format 3\x00" + bytes(100))
