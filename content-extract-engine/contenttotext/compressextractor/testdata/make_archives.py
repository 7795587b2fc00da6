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
import random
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

# The same with a member that is no text: 64 KiB of bytes that no extractor reads.
BINARY_64K = bytes((i * 7919 + (i >> 8) * 104729) & 0xFF for i in range(1 << 16))
put("oversize_binary.zip", raw_zip([
    {"name": b"big.bin", "data": BINARY_64K, "declared": 600000000},
    {"name": b"after.txt", "data": b"member after the big one\n"},
]))

# Members that are no text at the limit and just below it, by their declared sizes.
put("limits.zip", raw_zip([
    {"name": b"at.bin", "data": BINARY_64K, "declared": 524288000},
    {"name": b"below.bin", "data": BINARY_64K, "declared": 524287999},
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

# A deflated member whose data runs past its recorded size (its CRC-32 is that of all of it, as
# unzip checks it): all of it is read.
longer_part = b"recorded part 110101199003077777\n"
longer_tail = b"past the recorded size 110101199003078888\n" * 40
put("longer.zip", raw_zip([
    {"name": b"longer.txt", "data": longer_part + longer_tail, "declared": len(longer_part)},
    {"name": b"next.txt", "data": b"member after the longer one\n"},
]))

# A member of method 99 (AES) without the extra field that describes it, between good ones.
put("aes_bare.zip", raw_zip([
    {"name": b"before.txt", "data": b"member before the bare aes one 110101199003077777\n"},
    {"name": b"secret.bin", "data": b"\x13" * 64, "method": 99},
    {"name": b"after.txt", "data": b"member after the bare aes one 110101199003078888\n"},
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



# ---------------------------------------------------------------- tar

def tar_bytes(members, fmt=tarfile.USTAR_FORMAT, pax_headers=None):
    """members: TarInfo-shaping tuples (name, data, kind, extra) where kind is "file", "dir",
    "sym", "lnk", "chr", "blk", "fifo" or a raw type byte; extra sets attributes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax_headers or {}) as t:
        for m in members:
            name, data, kind = m[0], m[1], m[2] if len(m) > 2 else "file"
            extra = m[3] if len(m) > 3 else {}
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE,
                     "lnk": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE,
                     "fifo": tarfile.FIFOTYPE}
            info.type = types.get(kind, kind if isinstance(kind, bytes) else tarfile.REGTYPE)
            for k, v in extra.items():
                setattr(info, k, v)
            if data is not None and info.type not in (tarfile.DIRTYPE, tarfile.SYMTYPE,
                                                      tarfile.LNKTYPE, tarfile.CHRTYPE,
                                                      tarfile.BLKTYPE, tarfile.FIFOTYPE):
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    return buf.getvalue()


def header(name, size, typeflag=b"0", magic=b"ustar\x0000", size_field=None, prefix=b""):
    """One 512-byte header block with a correct checksum."""
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = b"0000644\0"
    b[108:116] = b"0000000\0"
    b[116:124] = b"0000000\0"
    b[124:136] = size_field if size_field is not None else (b"%011o\0" % size)
    b[136:148] = b"%011o\0" % 1700000000
    b[156:157] = typeflag
    b[257:265] = magic
    b[345:345 + len(prefix)] = prefix
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % (sum(b) & 0o777777)
    return bytes(b)


def pad(data):
    return data + b"\0" * ((512 - len(data) % 512) % 512)


def pax_records(pairs):
    out = b""
    for k, v in pairs:
        body = b" " + k + b"=" + v + b"\n"
        n = len(body) + 1
        while len(str(n).encode()) + len(body) != n:
            n = len(str(n).encode()) + len(body)
        out += str(n).encode() + body
    return out


END = b"\0" * 1024

put("ustar.tar", tar_bytes([
    ("dir/", None, "dir"),
    ("a.txt", ASCII_TEXT),
    ("中文/客户.txt", CHINESE_TEXT),
    ("docs/hello.pdf", doc("hello.pdf")),
    ("docs/hello.docx", doc("hello.docx")),
    ("p" * 60 + "/" + "q" * 60 + "/prefixed.txt", b"prefixed name\n"),
]))
long_name = "long/" + "n" * 200 + ".txt"
put("gnu.tar", tar_bytes([
    (long_name, b"gnu long name member\n"),
    ("link", None, "sym", {"linkname": "t" * 200}),
    ("short.txt", b"gnu short member\n"),
], fmt=tarfile.GNU_FORMAT))
put("pax.tar", tar_bytes([
    (long_name, b"pax long name member\n"),
    ("路径/非ASCII名字.txt", b"pax non-ascii name member\n"),
    ("plain.txt", b"pax plain member\n"),
], fmt=tarfile.PAX_FORMAT))
put("global.tar", tar_bytes([
    ("one.txt", b"after global one\n"),
    ("two.txt", b"after global two\n"),
], fmt=tarfile.PAX_FORMAT, pax_headers={"comment": "a global header"}))
# A PAX size that differs from the ustar size field applies; a PAX size at the limit is
# refused like an unreadable member.
rec = pax_records([(b"size", b"5")])
put("paxsize.tar", header(b"PaxHeaders/x", len(rec), b"x") + pad(rec) +
    header(b"x.txt", 12) + pad(b"hello world\n") + header(b"y.txt", 6) + pad(b"after\n") + END)
rec = pax_records([(b"size", b"600000000"), (b"path", b"big/member.txt")])
put("paxbig.tar", header(b"PaxHeaders/big", len(rec), b"x") + pad(rec) +
    header(b"big.txt", 10) + pad(b"tiny data\n") + END)
put("special.tar", tar_bytes([
    ("sym", None, "sym", {"linkname": "a.txt"}),
    ("hard", None, "lnk", {"linkname": "a.txt"}),
    ("chr", None, "chr", {"devmajor": 1, "devminor": 3}),
    ("blk", None, "blk", {"devmajor": 8, "devminor": 0}),
    ("fifo", None, "fifo"),
    ("contig", b"contiguous data\n", b"7"),
    ("sparse", b"sparse data\n", tarfile.GNUTYPE_SPARSE),
    ("old.txt", b"old regular member\n", tarfile.AREGTYPE),
    ("olddir/", b"", tarfile.AREGTYPE),
    ("real.txt", b"the only real member\n"),
], fmt=tarfile.GNU_FORMAT))
put("links_only.tar", tar_bytes([
    ("d/", None, "dir"), ("s", None, "sym", {"linkname": "x"}), ("h", None, "lnk", {"linkname": "x"}),
    ("c", None, "chr"), ("f", None, "fifo")]))
inner_tar = tar_bytes([("inner.txt", b"inner tar member\n")])
put("nested.tar", tar_bytes([
    ("outer.txt", b"outer tar member\n"),
    ("inner.tar", inner_tar),
    ("inner.zip", zip_bytes([("z.txt", b"zip in tar member\n")])),
    ("last.txt", b"outer last member\n"),
]))
good_tar = tar_bytes([("first.txt", b"first tar member\n"), ("second.txt", b"second member " * 200),
                      ("third.txt", b"third tar member\n")])
put("good.tar", good_tar)
put("cut_data.tar", good_tar[:512 + 512 + 512 + 1000])  # inside the second member's data
put("cut_header.tar", good_tar[:512 + 512 + 100])       # inside the second header
damaged = bytearray(good_tar)
damaged[1024 + 10] ^= 0x01                               # a name byte of the second header
put("badsum.tar", bytes(damaged))
put("zero_then_data.tar", good_tar[:1024] + b"\0" * 512 + good_tar[1024:])
# Several damaged headers, one right after another, between good members.
many_bad = bytearray(tar_bytes([("m%d.txt" % i, b"member %d\n" % i) for i in range(6)]))
for i in (1, 2, 4):
    many_bad[i * 1024 + 10] ^= 0x01
put("badsums.tar", bytes(many_bad))
put("short.tar", b"x" * 300)
put("empty.tar", b"")
many_tar = tar_bytes([("t%04d.txt" % i, b"tar member %d\n" % i) for i in range(50)])
put("many.tar", many_tar)
put("lines.tar", tar_bytes([("lines.txt", lines)]))

# ---------------------------------------------------------------- zips that libzip refuses

# Three members, the middle one's extra field corrupt (a field that claims 32 bytes of the 5
# that follow): libzip refuses the whole archive as inconsistent, unzip reads every member.
def bad_extra_zip(method=zipfile.ZIP_DEFLATED, streamed=False, middle_method=None,
                  first="第一 110101199003077774 first member\n"):
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.buf = io.BytesIO()
        def writable(self):
            return True
        def write(self, b):
            return self.buf.write(b)
    out = Unseekable() if streamed else io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        z.writestr("first.txt", first)
        info = zipfile.ZipInfo("middle.txt", date_time=(2024, 1, 2, 3, 4, 6))
        info.compress_type = method
        info.extra = b"\x55\x54\x20\x00" + b"\x01\x02\x03\x04\x05"
        z.writestr(info, "middle member 13800138000\n")
        z.writestr("dir/", "")
        z.writestr("last.txt", "最后 6222020200112233446 last member\n")
    data = bytearray(out.buf.getvalue() if streamed else out.getvalue())
    if middle_method is not None:
        # The middle member's method, in its local header and its central directory entry.
        for sig in (b"PK\x03\x04", b"PK\x01\x02"):
            at = data.find(sig, 0)
            while at >= 0:
                off = 26 if sig == b"PK\x03\x04" else 28
                name_at = at + (30 if sig == b"PK\x03\x04" else 46)
                n = struct.unpack("<H", data[at + off:at + off + 2])[0]
                if bytes(data[name_at:name_at + n]) == b"middle.txt":
                    m = 8 if sig == b"PK\x03\x04" else 10
                    data[at + m:at + m + 2] = struct.pack("<H", middle_method)
                at = data.find(sig, at + 4)
    return bytes(data)


put("badextra.zip", bad_extra_zip())
put("badextra_stored.zip", bad_extra_zip(zipfile.ZIP_STORED))
put("badextra_streamed.zip", bad_extra_zip(streamed=True))
put("badextra_method.zip", bad_extra_zip(middle_method=12))
# Its first member a text of 3 MiB whose last line holds an ID number.
put("badextra_long.zip",
    bad_extra_zip(first="plain line of a long text member\n" * 95326 +
                  "末尾 110101199003077774 end\n"))


# ---------------------------------------------------------------- gzip

def gz(data, name=None, mtime=0):
    buf = io.BytesIO()
    with gzip.GzipFile(filename=name or "", mode="wb", fileobj=buf, mtime=mtime) as g:
        g.write(data)
    return buf.getvalue()


put("text.gz", gz(b"gzip text member 110101199003077777\n", "notes.txt"))
put("chinese.gz", gz(CHINESE_TEXT, "客户.txt"))
put("pdf.gz", gz(doc("hello.pdf"), "hello.pdf"))
put("docx.gz", gz(doc("hello.docx"), "hello.docx"))
put("zip.gz", gz(level1, "nest3.zip"))
put("multi.gz", gz(b"first part\n") + gz(b"second part\n"))
whole = bytearray(gz(b"a text whose trailer lies about its size\n"))
whole[-4:] = struct.pack("<I", 3)
put("liar.gz", bytes(whole))
whole = bytearray(gz(b"a text whose checksum is wrong\n"))
whole[-8] ^= 0xFF
put("badcrc.gz", bytes(whole))
put("trailing_zeros.gz", gz(b"member followed by zeros\n") + b"\0" * 16)
put("empty.gz", gz(b""))
put("notgzip.gz", b"\x1f\x8c this is not gzip data at all")
put("cut.gz", gz(lines)[:5000])
# A single gzip file of one line with an ID number (as `gzip -n` writes it), and of a text past
# the head that identification reads (about 67 KB) whose last line holds it, each with the
# damage that ends only its own read: a cut, a checksum or a length that does not hold, a
# member after it that cannot be read; and with what gzip passes over: zero bytes and other
# bytes after the last member.
ID_LINE = "编号 110101199003077774 记录\n".encode()
LONG_ID_TEXT = b"".join(b"filler line %06d of a long text\n" % i for i in range(3000)) + ID_LINE
for label, text in (("short", ID_LINE), ("long", LONG_ID_TEXT)):
    member = gz(text)
    put("id_%s_zeros.gz" % label, member + b"\0" * 1024)
    put("id_%s_garbage.gz" % label, member + b"garbage after the last member\n")
    put("id_%s_cut.gz" % label, member[:-6])
    bad = bytearray(member)
    bad[-8] ^= 0xFF
    put("id_%s_badcrc.gz" % label, bytes(bad))
    bad = bytearray(member)
    bad[-4] ^= 0x01
    put("id_%s_badlength.gz" % label, bytes(bad))
    put("id_%s_badmember.gz" % label, member + b"\x1f\x8b\x78 no member")
# Cut in the middle of its compressed data, the ID number in the part before the cut.
noise = random.Random(7)
member = gz(ID_LINE + bytes(noise.getrandbits(8) for _ in range(20000)).hex().encode())
put("id_midcut.gz", member[: len(member) // 2])
put("tgz.tgz", gz(tar_bytes([
    ("t1.txt", b"tgz first member\n"),
    ("inner.zip", zip_bytes([("z.txt", b"zip in tgz\n")])),
    ("t2.txt", b"tgz second member\n"),
])))
put("paxfirst.tgz", gz(tar_bytes([
    ("x" * 150 + ".txt", b"pax first member of tgz\n"),
    ("ok.txt", b"ok member of tgz\n"),
], fmt=tarfile.PAX_FORMAT)))
put("lines.tgz", gz(tar_bytes([("lines.txt", lines)])))
put("gz_in_tar.tar", tar_bytes([("a.gz", gz(b"gz inside tar\n")), ("b.txt", b"after gz\n")]))
# A tar.gz with a damaged header between good members.
put("badsum.tgz", gz(bytes(damaged)))
# A tar.gz cut at 70 % of its bytes, inside a text member of about 300 KB: what remains of
# the member's data is what `gzip -dc | tar -xO` gives.
cut_text = b"".join(b"line %06d id 110101199003077777\n" % i for i in range(9000))
cut_whole = gz(tar_bytes([("cut.txt", cut_text), ("after.txt", b"never reached\n")]))
cut_tgz = cut_whole[:len(cut_whole) * 7 // 10]
put("cut_text.tgz", cut_tgz)
put("cut_text.tgz.expected", zlib.decompressobj(31).decompress(cut_tgz)[512:512 + len(cut_text)])
# A tar.gz cut in half as the first member of a zip and of a tar, then a text member.
half_tgz = cut_whole[:len(cut_whole) // 2]
after_cut = b"member after the cut tar.gz 110101199003078888\n"
put("cut_tgz_first.zip", zip_bytes([("half.tgz", half_tgz), ("after.txt", after_cut)]))
put("cut_tgz_first.tar", tar_bytes([("half.tgz", half_tgz), ("after.txt", after_cut)]))
put("cut_tgz_first.expected",
    zlib.decompressobj(31).decompress(half_tgz)[512:512 + len(cut_text)] + after_cut)

# A bomb: 600 MiB of zero bytes in one gzip member of about 600 KB. After a full flush the
# deflate output of each further MiB of zeros is the same, so it is written by repetition;
# the walk stops at the limit, long before the trailer (which is not checked here).
co = zlib.compressobj(9, zlib.DEFLATED, -15)
chunk = b"\0" * (1 << 20)
first = co.compress(chunk) + co.flush(zlib.Z_FULL_FLUSH)
again = co.compress(chunk) + co.flush(zlib.Z_FULL_FLUSH)
assert again == co.compress(chunk) + co.flush(zlib.Z_FULL_FLUSH)
put("bomb.gz", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + first + again * 599 + co.flush() +
    b"\0" * 8)
put("bigmember.tgz", gz(header(b"huge.txt", 600000000) + b"tiny" * 100))

# A nested text bomb: a zip of 16 zips of 16 zips of 1 MiB of text each, 256 MiB of text in
# a few hundred KB.
bomb_text = b"bomb member 110101199003077777\n" + b"".join(
    b"bomb line %022d\n" % i for i in range(1 << 15))
bomb_text = bomb_text[:1 << 20]
level = zip_bytes([("text.txt", bomb_text)])
for _ in range(2):
    level = zip_bytes([("z%02d.zip" % i, level) for i in range(16)])
put("textbomb.zip", level)

# ---------------------------------------------------------------- office members

# Workbooks and presentations made by LibreOffice keep their compound-file directory in their
# last sectors, far past the first read of a member: a large XLS and a large PPT as members
# of every format.
ROOT = os.path.join(HERE, "..", "..", "..", "..")
with open(os.path.join(HERE, "lo_large.xls"), "rb") as f:
    LO_XLS = f.read()
with open(os.path.join(ROOT, "office-parse", "ppt-parse", "testdata", "lo_slides.ppt"), "rb") as f:
    LO_PPT = f.read()
office = [("sheets/lo_large.xls", LO_XLS), ("slides/lo_slides.ppt", LO_PPT)]
put("office.zip", zip_bytes(office))
put("office.tar", tar_bytes(office))
put("office.tgz", gz(tar_bytes(office)))
put("lo_large.xls.gz", gz(LO_XLS, "lo_large.xls"))
put("lo_slides.ppt.gz", gz(LO_PPT, "lo_slides.ppt"))
work = os.path.join(OUT, "office-7z")
for name, data in office:
    os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)
subprocess.run(["7z", "a", "-bd", "-y", os.path.join(OUT, "office.7z")] + [n for n, _ in office],
               cwd=work, check=True, stdout=subprocess.DEVNULL)

# What python's tarfile reads from the text-only archives: every regular member's data, in
# order (the differential expectation of the tar walk).
for name in ("gnu.tar", "pax.tar", "global.tar", "many.tar", "good.tar"):
    with tarfile.open(os.path.join(OUT, name)) as t:
        expected = b"".join(t.extractfile(m).read() for m in t.getmembers() if m.isreg())
    put(name + ".expected", expected)

# What python's zipfile reads of the text members of the damaged zips, each member's data
# ended by a NUL (members it cannot read are left out): the text that the zip walk gives must
# hold each of them.
for name in ("aes_bare.zip", "longer.zip", "exceeds.zip", "badcrc.zip", "cut_tgz_first.zip",
             "encrypted.zip", "method.zip"):
    parts = []
    with zipfile.ZipFile(os.path.join(OUT, name)) as z:
        for info in z.infolist():
            if not info.filename.endswith(".txt"):
                continue
            try:
                parts.append(z.read(info) + b"\0")
            except Exception:  # a member that zipfile cannot read either
                pass
    put(name + ".zipfile", b"".join(parts))
