#!/usr/bin/env python3
"""Writes the 7z and RAR fixtures of the archive tests into the directory given as argument.

7z archives are made with the 7z program (p7zip). No free tool writes RAR, so RAR 4 and RAR 5
archives with stored members are written here byte by byte from the published layouts:
stored members need no compressor.
"""
import bz2
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

OUT = sys.argv[1]
ID = "110101199003077777"


def put(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def zip_of(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


# ---------------------------------------------------------------- 7z through the 7z program

def sevenz(members, *flags):
    """members: (relative path, bytes or None for a directory). Returns the archive bytes."""
    work = tempfile.mkdtemp()
    try:
        src = os.path.join(work, "src")
        os.makedirs(src)
        names = []
        for name, data in members:
            p = os.path.join(src, name)
            if data is None:
                os.makedirs(p, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(data)
            names.append(name)
        out = os.path.join(work, "a.7z")
        subprocess.run(["7z", "a", "-bd", "-y", *flags, out, *names], cwd=src, check=True,
                       stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(work)


ascii_text = ("ascii member " + ID + "\n").encode()
chinese_text = ("中文成员：身份证号码 " + ID + "\n").encode()
members = [("docs", None), ("docs/中文.txt", chinese_text), ("ascii.txt", ascii_text),
           ("empty.txt", b"")]
put("mixed.7z", sevenz(members, "-ms=off"))
put("solid.7z", sevenz([("a.txt", b"solid one\n" * 500), ("b.txt", b"solid two\n" * 500)],
                       "-ms=on"))
put("nonsolid.7z", sevenz([("a.txt", b"non-solid one\n"), ("b.txt", b"non-solid two\n")],
                          "-ms=off"))
put("encrypted.7z", sevenz([("secret.txt", ascii_text)], "-pswordfish"))
put("encrypted_names.7z", sevenz([("secret.txt", ascii_text)], "-pswordfish", "-mhe=on"))


def sevenz_by_hand(members):
    """A 7z archive of one folder per member, written from the published layout, since the 7z
    program always lists unencrypted members first. members: (name, data, encrypted). A plain
    member is stored (the Copy coder); an encrypted one names the 7zAES coder over bytes that
    are never decrypted, since no password is ever given."""
    def number(v):
        assert v < 0x4000
        return bytes([v]) if v < 0x80 else bytes([0x80 | (v >> 8), v & 0xFF])

    packed = b""
    sizes = []
    folders = b""
    for _, data, encrypted in members:
        if encrypted:
            data = data + b"\0" * (-len(data) % 16)
            props = bytes([0x40 | 19, 0x0F]) + bytes(range(16))  # 2^19 rounds, a 16-byte IV
            folders += b"\x01" + bytes([0x20 | 4]) + b"\x06\xf1\x07\x01" + number(len(props)) + props
        else:
            folders += b"\x01" + b"\x01\x00"
        packed += data
        sizes.append(len(data))
    names = b"".join(n.encode("utf-16-le") + b"\0\0" for n, _, _ in members)
    header = (b"\x01\x04"
              + b"\x06" + number(0) + number(len(members)) + b"\x09"
              + b"".join(number(n) for n in sizes) + b"\x00"
              + b"\x07\x0b" + number(len(members)) + b"\x00" + folders
              + b"\x0c" + b"".join(number(len(d)) for _, d, _ in members) + b"\x00"
              + b"\x08\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(d)) for _, d, _ in members)
              + b"\x00"
              + b"\x00"
              + b"\x05" + number(len(members))
              + b"\x11" + number(len(names) + 1) + b"\x00" + names
              + b"\x00\x00")
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return (b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
            + packed + header)


put("encrypted_first.7z", sevenz_by_hand([
    ("a_secret.txt", ascii_text, True), ("z_plain.txt", b"plain after secret\n", False)]))
inner_zip = zip_of([("inner.txt", b"zip inside 7z\n")])
inner_7z = sevenz([("deep.txt", b"7z inside 7z\n")])
put("nested.7z", sevenz([("inner.zip", inner_zip), ("inner.7z", inner_7z),
                         ("after.txt", b"after the nested ones\n")], "-ms=off"))
whole = sevenz([("big.txt", b"0123456789abcdef\n" * 4096)], "-ms=off", "-mx=0")
put("truncated.7z", whole[: len(whole) // 2])
put("dirs_only.7z", sevenz([("d1", None), ("d1/d2", None), ("e.txt", b"")]))
put("notes_skip.7z", sevenz([("skip/me.txt", b"skipped member\n"), ("keep.txt", b"kept member\n")],
                            "-ms=off"))




def sevenz_runs(runs):
    """One archive written by several runs of the 7z program, each adding its members with its
    own flags, so that the members of each run lie in folders of their own, in run order.
    runs: (members, flags)."""
    work = tempfile.mkdtemp()
    try:
        out = os.path.join(work, "a.7z")
        for i, (members, flags) in enumerate(runs):
            src = os.path.join(work, "src%d" % i)
            os.makedirs(src)
            for name, data in members:
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
            subprocess.run(["7z", "a", "-bd", "-y", *flags, out, *[n for n, _ in members]],
                           cwd=src, check=True, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(work)


# A member of a coder libarchive cannot decode (Deflate64), then text members in folders of
# their own: first, and between two others.
deflate64_member = ("wide.bin", b"deflate64 member " + ID.encode() + b"\n" * 50)
put("deflate64_then_lzma2.7z", sevenz_runs([
    ([deflate64_member], ["-m0=Deflate64"]),
    ([("after.txt", b"lzma2 text after deflate64\n")], ["-m0=LZMA2"])]))
put("lzma2_deflate64_lzma2.7z", sevenz_runs([
    ([("before.txt", b"lzma2 text before deflate64\n")], ["-m0=LZMA2"]),
    ([deflate64_member], ["-m0=Deflate64"]),
    ([("after.txt", b"lzma2 text after deflate64\n")], ["-m0=LZMA2"])]))


# ---------------------------------------------------------------- 7z headers that ask too much

def num(v):
    """A 7z number of any size: the leading one bits of the first byte count the bytes after."""
    for n in range(8):
        if v < 1 << (8 * n + 7 - n):
            return bytes([(0xFF << (8 - n)) & 0xFF | (v >> (8 * n))]) + v.to_bytes(8, "little")[:n]
    return b"\xff" + v.to_bytes(8, "little")


def sevenz_raw(packed, header):
    """The signature header with both checksums right, the packed streams, then the header."""
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return (b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
            + packed + header)


def one_member_header(packed_size, folder, unpacked, data_crc, name="a.txt", files=None):
    names = name.encode("utf-16-le") + b"\0\0"
    return (b"\x01\x04"
            + b"\x06" + num(0) + num(1) + b"\x09" + num(packed_size) + b"\x00"
            + b"\x07\x0b" + num(1) + b"\x00" + folder + b"\x0c" + num(unpacked) + b"\x00"
            + b"\x08\x0a\x01" + struct.pack("<I", data_crc) + b"\x00"
            + b"\x00"
            + (files if files is not None else
               b"\x05" + num(1) + b"\x11" + num(len(names) + 1) + b"\x00" + names + b"\x00")
            + b"\x00")


def lzma_member(data, dict_size, props_dict=None):
    """(packed bytes, folder) of one LZMA coder; the properties may record another dictionary
    than the one the data was packed with."""
    import lzma
    packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": 3, "lp": 0, "pb": 2}])
    props = bytes([0x5D]) + struct.pack("<I", props_dict or dict_size)
    return packed, b"\x01" + bytes([0x20 | 3]) + b"\x03\x01\x01" + num(5) + props


# Header folders that the check does not decode: PPMd, and the x86 BCJ filter over LZMA (two
# coders, two unpacked sizes).
PPMD_HEADER_FOLDER = b"\x01" + bytes([0x20 | 3]) + b"\x03\x04\x01" + num(5) + bytes([6]) + struct.pack(
    "<I", 1 << 24)
BCJ_HEADER_FOLDER = (b"\x02" + bytes([4]) + b"\x03\x03\x01\x03" + bytes([0x20 | 3]) + b"\x03\x01\x01"
                     + num(5) + bytes([0x5D]) + struct.pack("<I", 1 << 20) + b"\x00\x01")


def encoded(header, stored=False, coder="lzma", content=b""):
    """An archive whose header is the given one packed by LZMA, as 7-Zip writes its headers,
    stored by the Copy coder (stored=True), or packed by another coder: "bzip2", or "ppmd" and
    "bcj" (whose packed bytes are only a stand-in). content: the packed streams of the files,
    laid before the packed header."""
    outs = 1
    if stored:
        packed, folder = header, b"\x01\x01\x00"
    elif coder == "bzip2":
        packed, folder = bz2.compress(header), b"\x01\x03\x04\x02\x02"
    elif coder == "ppmd":
        packed, folder = header, PPMD_HEADER_FOLDER
    elif coder == "bcj":
        packed, folder, outs = header, BCJ_HEADER_FOLDER, 2
    else:
        packed, folder = lzma_member(header, 1 << 20)
    outer = (b"\x17"
             + b"\x06" + num(len(content)) + num(1) + b"\x09" + num(len(packed)) + b"\x00"
             + b"\x07\x0b" + num(1) + b"\x00" + folder + b"\x0c" + num(len(header)) * outs
             + b"\x0a\x01" + struct.pack("<I", zlib.crc32(header)) + b"\x00"
             + b"\x00")
    return sevenz_raw(content + packed, outer)


def plain_header_of(archive):
    """(the packed streams, the header) of an archive that 7z wrote with -mhc=off."""
    off, size = struct.unpack_from("<QQ", archive, 12)
    return archive[32:32 + off], archive[32 + off:32 + off + size]


small = b"hostile neighbour " + ID.encode() + b"\n"
copy_folder = b"\x01\x01\x00"
# The fuzzer's find as found (a seed of the fuzz target too), and with its checksums made
# right, so that only its folder count is wrong.
found = bytearray(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "alloc.7z"),
                       "rb").read())
put("alloc.7z", bytes(found))
off, size = struct.unpack_from("<QQ", found, 12)
struct.pack_into("<I", found, 28, zlib.crc32(found[32 + off:32 + off + size]))
struct.pack_into("<I", found, 8, zlib.crc32(found[12:32]))
put("alloc_crc.7z", bytes(found))
# The fuzzer's later finds, as found (seeds of the fuzz targets too): a 7z whose start header's
# checksum does not hold and whose BCJ2 folder asks for 3 GiB, and a RAR 5 whose compressed
# member's data leads libarchive on into the next header.
here = os.path.dirname(os.path.abspath(__file__))
for find in ("header-3gib.7z", "header-2e64.rar"):
    put(find, open(os.path.join(here, find), "rb").read())
# The same header stored bzip2-encoded, and packed by coders the check does not decode.
found_header = bytes(found[32 + off:32 + off + size])
put("alloc_encoded_bzip2.7z", encoded(found_header, coder="bzip2"))
put("alloc_encoded_ppmd.7z", encoded(found_header, coder="ppmd"))
put("alloc_encoded_bcj.7z", encoded(found_header, coder="bcj"))
folders_header = b"\x01\x04\x06" + num(0) + num(1) + b"\x09" + num(19) + b"\x00\x07\x0b" + num(
    36960424) + b"\x00" + b"\x00" * 8
put("alloc_encoded.7z", encoded(folders_header))
put("alloc_encoded_copy.7z", encoded(folders_header, stored=True))
put("alloc_properties.7z", sevenz_raw(small, b"\x01\x02\x05\x01\x00\x00\x04" + folders_header[2:]))
put("alloc_packs.7z", sevenz_raw(small, b"\x01\x04\x06" + num(0) + num(50000000) + b"\x09"
                                 + num(len(small)) + b"\x00" * 8))
put("alloc_substreams.7z", sevenz_raw(small, (
    b"\x01\x04\x06" + num(0) + num(1) + b"\x09" + num(len(small)) + b"\x00"
    + b"\x07\x0b" + num(1) + b"\x00" + copy_folder + b"\x0c" + num(len(small)) + b"\x00"
    + b"\x08\x0d" + num(90000000) + b"\x00" + b"\x00\x00")))
put("alloc_files.7z", sevenz_raw(small, one_member_header(
    len(small), copy_folder, len(small), zlib.crc32(small),
    files=b"\x05" + num(90000000) + b"\x0e" + num(4) + b"\xff\xff\xff\xff\x00")))
packed, _ = lzma_member(small, 1 << 16)
_, huge_dict = lzma_member(small, 1 << 16, props_dict=0xFFFFFFFF)
put("alloc_dictionary.7z", sevenz_raw(packed, one_member_header(
    len(packed), huge_dict, len(small), zlib.crc32(small))))
ppmd_folder = b"\x01" + bytes([0x20 | 3]) + b"\x03\x04\x01" + num(5) + bytes([6]) + struct.pack(
    "<I", 0xFFFFFFFF - 36)
put("alloc_ppmd.7z", sevenz_raw(small, one_member_header(
    len(small), ppmd_folder, len(small), zlib.crc32(small))))

# Sound archives: what the check must never refuse.
# A writer that does not shrink its dictionary to the data records 64 MiB for a few bytes.
packed, big_dict = lzma_member(small, 1 << 16, props_dict=64 << 20)
put("sound_bigdict.7z", sevenz_raw(packed, one_member_header(
    len(packed), big_dict, len(small), zlib.crc32(small))))
sound_text = {"tiny": b"sound tiny " + ID.encode() + b"\n",
              "2mib": b"".join(b"line %07d of a sound member %s\n" % (i, ID.encode())
                               for i in range(48000))}
for coder, flags in [("lzma", ["-m0=LZMA", "-mx=9", "-md=256m"]), ("lzma2", ["-m0=LZMA2", "-mx=9"]),
                     ("ppmd", ["-m0=PPMd", "-mx=9"]), ("bzip2", ["-m0=BZip2"]),
                     ("deflate", ["-m0=Deflate"])]:
    for solid in ("on", "off"):
        for size, text in sound_text.items():
            put(f"sound_{coder}_{solid}_{size}.7z",
                sevenz([("one.txt", text), ("two.txt", text[::-1])], *flags, "-ms=" + solid))
put("sound_plain_header.7z", sevenz([("one.txt", sound_text["tiny"])], "-mhc=off"))
# 7z itself packs headers by LZMA: the plain header of a sound archive, packed by bzip2 here.
content, header = plain_header_of(sevenz([("one.txt", sound_text["tiny"]),
                                          ("two.txt", sound_text["tiny"][::-1])], "-mhc=off"))
put("sound_bzip2_header.7z", encoded(header, coder="bzip2", content=content))


def lzma2_solid(members, props):
    """Two or more members in one folder of one LZMA2 coder whose properties byte is `props`
    (33 records a dictionary of 384 MiB); the data is packed with a dictionary of 1 MiB, which
    any larger one decodes."""
    import lzma
    data = b"".join(d for _, d in members)
    packed = lzma.compress(data, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}])
    folder = b"\x01" + bytes([0x20 | 1]) + b"\x21" + num(1) + bytes([props])
    names = b"".join(n.encode("utf-16-le") + b"\0\0" for n, _ in members)
    header = (b"\x01\x04"
              + b"\x06" + num(0) + num(1) + b"\x09" + num(len(packed)) + b"\x00"
              + b"\x07\x0b" + num(1) + b"\x00" + folder + b"\x0c" + num(len(data)) + b"\x00"
              + b"\x08\x0d" + num(len(members)) + b"\x09"
              + b"".join(num(len(d)) for _, d in members[:-1])
              + b"\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(d)) for _, d in members)
              + b"\x00"
              + b"\x00"
              + b"\x05" + num(len(members)) + b"\x11" + num(len(names) + 1) + b"\x00" + names
              + b"\x00"
              + b"\x00")
    return sevenz_raw(packed, header)


# A tar of a text and a 7z of two texts whose LZMA2 dictionary is 384 MiB: under an address
# space that cannot hold the dictionary, the decoder's allocation fails.
import tarfile
big_dictionary = lzma2_solid([("one.txt", b"first text of the big dictionary " + ID.encode() + b"\n"),
                              ("two.txt", b"second text of the big dictionary\n")], 33)
put("big_dictionary.7z", big_dictionary)
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
    for name, data in (("before.txt", b"text before the 7z " + ID.encode() + b"\n"),
                       ("big.7z", big_dictionary)):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mtime = 0
        t.addfile(info, io.BytesIO(data))
put("big_dictionary.tar", buf.getvalue())


def bcj2_header(unpacked):
    """A plain header of one folder as 7z writes it for -mf=BCJ2: three LZMA coders and the
    BCJ2 coder, whose call and jump inputs (unpacked streams 0 and 1) libarchive holds whole;
    unpacked: the sizes of the four unpacked streams. The packed streams are stand-ins."""
    lzma = bytes([0x20 | 3]) + b"\x03\x01\x01" + num(5) + bytes([0x5D]) + struct.pack("<I", 1 << 16)
    folder = (num(4) + lzma * 3 + bytes([0x10 | 4]) + b"\x03\x03\x01\x1b" + num(4) + num(1)
              + b"\x05\x00\x04\x01\x03\x02" + b"\x02\x06\x01\x00")
    names = "prog.bin".encode("utf-16-le") + b"\0\0"
    return (b"\x01\x04"
            + b"\x06" + num(0) + num(4) + b"\x09" + num(8) * 4 + b"\x00"
            + b"\x07\x0b" + num(1) + b"\x00" + folder + b"\x0c" + b"".join(num(u) for u in unpacked)
            + b"\x00"
            + b"\x08\x0a\x01" + struct.pack("<I", 0) + b"\x00"
            + b"\x00"
            + b"\x05" + num(1) + b"\x11" + num(len(names) + 1) + b"\x00" + names + b"\x00"
            + b"\x00")


# BCJ2 folders whose call and jump streams ask for 4 GiB and 3 GiB.
put("alloc_bcj2_calls.7z", sevenz_raw(b"\x00" * 32, bcj2_header([2 << 30, 2 << 30, 100, 100])))
put("alloc_bcj2_jumps.7z", sevenz_raw(b"\x00" * 32, bcj2_header([0, 3 << 30, 100, 100])))
# A text packed with the BCJ2 filter, as 7z writes it for a program; its UTF-8 holds the byte
# of the x86 call instruction (0xE8) in 花 and 草.
put("sound_bcj2.7z", sevenz([("prog.txt", ("花草 " + ID + "\n").encode() * 2000)], "-mf=BCJ2",
                            "-mhc=off"))


# ---------------------------------------------------------------- RAR 4 (stored)

def crc16(b):
    return zlib.crc32(b) & 0xFFFF


def rar4_block(head_type, flags, body, add_size=None):
    """One block: HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE, then body."""
    size = 7 + len(body)
    rest = struct.pack("<BHH", head_type, flags, size) + body
    return struct.pack("<H", crc16(rest)) + rest


def rar4_file(name, data, directory=False, declared=None, crc=None, encrypted=False):
    nm = name.encode("utf-8")
    flags = 0x8000 | (0x0004 if encrypted else 0)
    if any(c > 0x7F for c in nm):
        flags |= 0x0200  # Unicode name; with no NUL in the field it is taken as UTF-8
    if directory:
        flags |= 0x00E0
    attr = 0o40755 if directory else 0o100644
    size = len(data) if declared is None else declared
    body = struct.pack("<IIBIIBBHI", len(data), size, 3,
                       zlib.crc32(data) & 0xFFFFFFFF if crc is None else crc, 0x5A8E3020,
                       20, 0x30, len(nm), attr) + nm
    return rar4_block(0x74, flags, body) + data


def rar4(entries):
    out = b"Rar!\x1a\x07\x00"
    out += rar4_block(0x73, 0, struct.pack("<HI", 0, 0))
    for e in entries:
        out += e
    out += rar4_block(0x7B, 0x4000, b"")
    return out


# ---------------------------------------------------------------- RAR 5 (stored)

def vint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def rar5_header(head_type, head_flags, fields, data_size=None, extra=b""):
    if extra:
        head_flags |= 0x1
    body = vint(head_type) + vint(head_flags)
    if extra:
        body += vint(len(extra))
    if data_size is not None:
        body += vint(data_size)
    body += fields + extra
    with_size = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(with_size) & 0xFFFFFFFF) + with_size


def rar5_file(name, data, directory=False, split_after=False, declared=None, encrypted=False):
    """encrypted: the extra area holds an encryption record (AES-256, a salt and an IV) and
    the data stands for ciphertext, which is never decrypted, as no password is ever given."""
    nm = name.encode("utf-8")
    extra = b""
    if encrypted:
        record = vint(0x01) + vint(0) + vint(0) + bytes([15]) + bytes(range(16)) + bytes(16)
        extra = vint(len(record)) + record
        data = bytes((i * 37 + 11) & 0xFF for i in range(len(data) + (-len(data) % 16)))
    file_flags = 0x4 | (0x1 if directory else 0)
    size = len(data) if declared is None else declared
    fields = vint(file_flags) + vint(size) + vint(0o40755 if directory else 0o100644)
    fields += struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF)
    fields += vint(0) + vint(1) + vint(len(nm)) + nm  # stored, Unix host
    head_flags = 0x2 | (0x10 if split_after else 0)
    return rar5_header(2, head_flags, fields, data_size=len(data), extra=extra) + data


def rar5(entries, volume=False, last_volume=True):
    out = b"Rar!\x1a\x07\x01\x00"
    out += rar5_header(1, 0, vint(0x1 if volume else 0))
    for e in entries:
        out += e
    out += rar5_header(5, 0, vint(0 if last_volume else 0x1))
    return out


inner_rar = rar5([rar5_file("deep.txt", b"rar inside rar\n")])
for version, make, file_entry in (("4", rar4, rar4_file), ("5", rar5, rar5_file)):
    put(f"mixed{version}.rar", make([
        file_entry("docs", b"", directory=True),
        file_entry("docs/中文.txt", chinese_text),
        file_entry("ascii.txt", ascii_text),
        file_entry("empty.txt", b""),
    ]))
    put(f"nested{version}.rar", make([
        file_entry("inner.zip", inner_zip),
        file_entry("inner.rar", inner_rar),
        file_entry("after.txt", b"after the nested ones\n"),
    ]))
    put(f"filters{version}.rar", make([
        file_entry("skip/me.txt", b"skipped member\n"),
        file_entry("big.txt", b"b" * 5000 + b"\n"),
        file_entry("keep.txt", b"kept member\n"),
    ]))
    # An encrypted member between two text members.
    put(f"encrypted_middle{version}.rar", make([
        file_entry("first.txt", b"text before the secret\n"),
        file_entry("secret.txt", ascii_text, encrypted=True),
        file_entry("last.txt", b"text after the secret\n"),
    ]))
    whole = make([file_entry("first.txt", b"first member\n"),
                  file_entry("cut.txt", b"0123456789\n" * 2000)])
    put(f"truncated{version}.rar", whole[: len(whole) - 9000])
    put(f"empty{version}.rar", make([]))

# The first volume of a two-volume archive: the second member continues in the next volume.
put("volume.part1.rar", rar5([
    rar5_file("whole.txt", b"whole member in the first volume\n"),
    rar5_file("split.txt", b"the start of a member that goes on ", split_after=True,
              declared=4096),
], volume=True, last_volume=False))
