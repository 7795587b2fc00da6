#!/usr/bin/env python3
"""Writes the archive fixtures of the archive extractor tests into the directory given as
argument.

Archives are written by zipfile, tarfile and gzip where they suffice, and byte by byte where
a header must lie (declared sizes, checksums, names that are not UTF-8). The document members
come from the document readers' own fixture script, run into OUT/docs first.
"""
import gzip
import io
import os
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

OUT = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(OUT, "docs")
os.makedirs(DOCS, exist_ok=True)
subprocess.check_call([sys.executable, os.path.join(
    HERE, "..", "..", "docreaders", "testdata", "make_fixtures.py"), DOCS])


def doc(name):
    with open(os.path.join(DOCS, name), "rb") as f:
        return f.read()


def put(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


ASCII_TEXT = b"hello ascii member 110101199003077777\n"
CHINESE_TEXT = "客户姓名：张三，身份证号码 110101199003077777\n".encode()


# ---------------------------------------------------------------- zip

def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    """members: (name, data) or (name, data, method) or (name, None) for a directory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for m in members:
            name, data = m[0], m[1]
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
                continue
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = m[2] if len(m) > 2 else method
            if len(m) > 3:
                info.external_attr = m[3]
            z.writestr(info, data)
    return buf.getvalue()


def raw_zip(members):
    """members: dicts with name (bytes), data, and optional method (0 stored, 8 deflated, any
    other written stored), declared (uncompressed size in the headers), crc, flags."""
    out = bytearray()
    central = bytearray()
    for m in members:
        name, data = m["name"], m["data"]
        method = m.get("method", 8)
        flags = m.get("flags", 0)
        size = m.get("declared", len(data))
        crc = m.get("crc", zlib.crc32(data) & 0xFFFFFFFF)
        if method == 8:
            co = zlib.compressobj(9, zlib.DEFLATED, -15)
            comp = co.compress(data) + co.flush()
        else:
            comp = data
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0, crc, len(comp),
                           size, len(name), 0) + name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0,
                               crc, len(comp), size, len(name), 0, 0, 0, 0, 0, offset) + name
    cd_at = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central),
                       cd_at, 0)
    return bytes(out)


# Text, Chinese names, documents, a directory, stored and deflated members.
mixed = zip_bytes([
    ("dir/", None),
    ("ascii.txt", ASCII_TEXT, zipfile.ZIP_STORED),
    ("中文目录/客户.txt", CHINESE_TEXT, zipfile.ZIP_DEFLATED),
    ("docs/hello.pdf", doc("hello.pdf")),
    ("docs/hello.docx", doc("hello.docx"), zipfile.ZIP_STORED),
    ("docs/hello.xlsx", doc("hello.xlsx")),
    ("link", b"ascii.txt", zipfile.ZIP_STORED, 0o120777 << 16),
    ("unixdir", b"", zipfile.ZIP_STORED, (0o040755 << 16) | 0x10),
])
put("mixed.zip", mixed)
put("truncated.zip", mixed[: len(mixed) // 2])

# Three levels: level1.zip holds l1.txt and level2.zip, which holds l2.txt and level3.zip.
level3 = zip_bytes([("l3.txt", b"level three text\n")])
level2 = zip_bytes([("l2.txt", b"level two text\n"), ("level3.zip", level3)],
                   zipfile.ZIP_STORED)
level1 = zip_bytes([("l1.txt", b"level one text\n"), ("level2.zip", level2),
                    ("l1b.txt", b"level one after\n")])
put("nest3.zip", level1)

# Names that are not UTF-8 or hold a newline.
put("names.zip", raw_zip([
    {"name": b"bad\xff\xfe.txt", "data": b"invalid utf-8 name\n"},
    {"name": b"line\nbreak.txt", "data": b"newline name\n"},
    {"name": "gbk名字.txt".encode("gbk"), "data": b"gbk name\n"},
]))

# An encrypted member (no password is ever given) before a readable one.
put("encrypted.zip", raw_zip([
    {"name": b"secret.txt", "data": b"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c garbage",
     "method": 0, "flags": 1},
    {"name": b"plain.txt", "data": b"readable after encrypted\n"},
]))

# A member that declares 600000000 bytes (its data is short) before a normal member.
put("oversize.zip", raw_zip([
    {"name": b"big.txt", "data": b"tiny data of a huge member\n", "declared": 600000000},
    {"name": b"after.txt", "data": b"member after the big one\n"},
]))

# Members at the limit and just below it, by their declared sizes.
put("limits.zip", raw_zip([
    {"name": b"at.txt", "data": b"at the limit\n", "declared": 524288000},
    {"name": b"below.txt", "data": b"below the limit\n", "declared": 524287999},
]))

# The data inflates past its declared size: only the declared bytes count.
declared_part = b"declared part\n"
put("exceeds.zip", raw_zip([
    {"name": b"x.txt", "data": declared_part + b"HIDDEN TAIL\n" * 100,
     "declared": len(declared_part), "crc": zlib.crc32(declared_part) & 0xFFFFFFFF},
    {"name": b"y.txt", "data": b"second member\n"},
]))

# A member whose data fails its CRC-32, between two good ones; the same as a binary member.
put("badcrc.zip", raw_zip([
    {"name": b"first.txt", "data": b"first good member\n"},
    {"name": b"bad.txt", "data": b"damaged member text\n", "crc": 0x12345678},
    {"name": b"last.txt", "data": b"never reached\n"},
]))
put("badcrc_binary.zip", raw_zip([
    {"name": b"bad.pdf", "data": doc("hello.pdf"), "crc": 0x12345678},
    {"name": b"last.txt", "data": b"never reached\n"},
]))
# A damaged member inside a nested zip: -1 through both walks.
put("nested_badcrc.zip", zip_bytes([
    ("inner.zip", raw_zip([{"name": b"bad.txt", "data": b"damaged\n", "crc": 1}])),
    ("after.txt", b"outer member after the damaged zip\n"),
]))

# An unsupported compression method, then a good member.
put("method.zip", raw_zip([
    {"name": b"odd.bin", "data": b"whatever", "method": 97},
    {"name": b"good.txt", "data": b"good after odd method\n"},
]))

# Plain text in blocks: 2.5 MiB of numbered lines, and 2 MiB without any line end.
lines = b"".join(b"line %07d of the long member\n" % i for i in range(90000))
put("lines.zip", zip_bytes([("lines.txt", lines)]))
put("noend.zip", zip_bytes([("noend.txt", b"x" * (2 * 1024 * 1024))]))

# Many small members and one UTF-16 text (not UTF-8: yields nothing).
put("many.zip", zip_bytes([("m%04d.txt" % i, b"small member %d\n" % i) for i in range(300)]))
put("utf16.zip", zip_bytes([("u.txt", "\ufeffutf-16 text".encode("utf-16-le"))]))
put("html.zip", zip_bytes([("p.html", b"<html><body><p>html member text</p></body></html>\n")]))

