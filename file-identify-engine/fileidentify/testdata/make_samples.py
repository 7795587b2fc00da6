#!/usr/bin/env python3
"""Writes small samples of every identified kind into the directory named by argv[1].

The archives come from the standard tools (python3's zipfile, tarfile, gzip, bz2 and lzma
modules, Info-ZIP zip, GNU tar, gzip and 7-Zip); PDF, RTF, the image headers and the RAR
signatures are written by hand.
"""
import bz2
import io
import lzma
import os
import random
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(6)


def path(name):
    return os.path.join(out, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def run(*args, **kw):
    subprocess.run(args, check=True, **kw)


CONTENT_TYPES = {
    "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
    "pptx": "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
}
MAIN_PART = {"docx": "word/document.xml", "xlsx": "xl/workbook.xml",
             "pptx": "ppt/presentation.xml"}


def content_types(kind):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/%s" ContentType="%s"/></Types>'
            % (MAIN_PART[kind], CONTENT_TYPES[kind]))


def ooxml(name, kind, thumbnail_first=False):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types(kind))
        if thumbnail_first:
            # A stored thumbnail pushes every part name out of the first 3072 bytes.
            z.writestr("docProps/thumbnail.jpeg", rng.randbytes(8000),
                       compress_type=zipfile.ZIP_STORED)
        z.writestr("_rels/.rels", "<Relationships/>")
        z.writestr(MAIN_PART[kind], "<root>hello</root>")


def odf(name, mimetype):
    with zipfile.ZipFile(path(name), "w") as z:
        z.writestr("mimetype", mimetype, compress_type=zipfile.ZIP_STORED)
        z.writestr("content.xml", "<office:document-content/>",
                   compress_type=zipfile.ZIP_DEFLATED)


# ---- Documents written by hand.
write("sample.pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\n"
      b"endobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\ntrailer\n"
      b"<< /Root 1 0 R >>\n%%EOF\n")
write("sample.rtf", b"{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\f0 Hello, world.\\par}\n")

# ---- ZIP and its packages.
with zipfile.ZipFile(path("python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("notes/a.txt", "alpha " * 100)
    z.writestr("b.bin", rng.randbytes(100))
ooxml("python.docx", "docx")
ooxml("python.xlsx", "xlsx")
ooxml("python.pptx", "pptx")
ooxml("thumbnail-first.docx", "docx", thumbnail_first=True)
ooxml("thumbnail-first.xlsx", "xlsx", thumbnail_first=True)
ooxml("thumbnail-first.pptx", "pptx", thumbnail_first=True)
odf("python.odt", "application/vnd.oasis.opendocument.text")
odf("python.ods", "application/vnd.oasis.opendocument.spreadsheet")



# Packages laid out as their writers lay them out, each with its main part.
def package(name, members, stream=False):
    """members: (name, data, compress_type) in the writer's order; stream writes to an
    unseekable stream, so zipfile puts every member's sizes in a data descriptor after its
    data, as a writer that streams does."""
    buf = io.BytesIO()
    if stream:
        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buf.write(b)
        target = Unseekable()
    else:
        target = buf
    with zipfile.ZipFile(target, "w") as z:
        for member, data, method in members:
            z.writestr(member, data, compress_type=method)
    if name:
        write(name, buf.getvalue())
    return buf.getvalue()


D = zipfile.ZIP_DEFLATED
S = zipfile.ZIP_STORED
PART_FOLDER = {"docx": "word", "xlsx": "xl", "pptx": "ppt"}


def office(kind, media=0, order="manifest-first", stream=False, name=None):
    folder = PART_FOLDER[kind]
    parts = [(MAIN_PART[kind], "<root>" + "hello " * 200 + "</root>", D),
             ("%s/_rels/%s.rels" % (folder, MAIN_PART[kind].split("/")[1]),
              "<Relationships/>", D)]
    if media:
        parts.append(("%s/media/image1.png" % folder, rng.randbytes(media), S))
    manifest = [("[Content_Types].xml", content_types(kind), D)]
    rels = [("_rels/.rels", "<Relationships/>", D)]
    props = [("docProps/app.xml", "<Properties/>", D), ("docProps/core.xml", "<cp/>", D)]
    if order == "manifest-first":      # Word, Excel, PowerPoint, python-docx, python-pptx, POI
        members = manifest + rels + props + parts
    elif order == "manifest-last":     # LibreOffice, openpyxl
        members = rels + props + parts + manifest
    else:                              # a large part before any part name, the manifest last
        members = ([("docProps/thumbnail.jpeg", rng.randbytes(8000), S)] + rels + props +
                   parts + manifest)
    return package(name, members, stream)


for kind in ("docx", "xlsx", "pptx"):
    office(kind, order="manifest-last", name="manifest-last." + kind)
    office(kind, order="manifest-last", stream=True, name="streamed." + kind)
    office(kind, order="big-first", name="big-first." + kind)
    office(kind, order="big-first", stream=True, name="big-first-streamed." + kind)
    # A zip of a line of text and a package, stored (zipfile's default): a zip, whatever the
    # package's own entries say; the package first or second, and one with a package of its own.
    pkg = office(kind, media=45000)
    package("stored-%s.zip" % kind,
            [("id.txt", "编号 110101199003077774\n", S), ("doc." + kind, pkg, S)])
    package("stored-%s-first.zip" % kind,
            [("doc." + kind, pkg, S), ("id.txt", "编号 110101199003077774\n", S)])
    package("stored-%s-small.zip" % kind,
            [("id.txt", "编号 110101199003077774\n", S), ("doc." + kind, office(kind), S)])

tree = path("docx-tree")
os.makedirs(os.path.join(tree, "word"), exist_ok=True)
os.makedirs(os.path.join(tree, "_rels"), exist_ok=True)
with open(os.path.join(tree, "[Content_Types].xml"), "w") as f:
    f.write(content_types("docx"))
with open(os.path.join(tree, "_rels", ".rels"), "w") as f:
    f.write("<Relationships/>")
with open(os.path.join(tree, "word", "document.xml"), "w") as f:
    f.write("<w:document>hello</w:document>")
run("zip", "-q", "-r", os.path.abspath(path("infozip.docx")), "[Content_Types].xml", "_rels",
    "word", cwd=tree)
with open(path("plain.txt"), "w") as f:
    f.write("plain text for the archive tools\n" * 20)
run("zip", "-q", "-j", path("infozip.zip"), path("plain.txt"))
with open(path("plain.txt"), "rb") as src, open(path("streamed.zip"), "wb") as dst:
    # Read from standard input, zip writes the sizes in a data descriptor after the data.
    run("zip", "-q", "-", "-", stdin=src, stdout=dst)

# ---- Tar in its forms.
def tar(name, fmt):
    with tarfile.open(path(name), "w", format=fmt) as t:
        info = tarfile.TarInfo("dir/member.txt")
        data = b"member text\n"
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))


tar("ustar.tar", tarfile.USTAR_FORMAT)
tar("gnu.tar", tarfile.GNU_FORMAT)
tar("pax.tar", tarfile.PAX_FORMAT)
# The old (pre-POSIX) form: no magic, only the checksum tells it.
with open(path("ustar.tar"), "rb") as f:
    block = bytearray(f.read())
block[257:265] = b"\0" * 8
block[148:156] = b" " * 8
block[148:156] = b"%06o\0 " % sum(block[:512])
write("v7.tar", bytes(block))
bad = bytearray(block)
bad[148:156] = b"%06o\0 " % (sum(block[:512]) + 1)
write("bad-checksum.tar", bytes(bad))
run("tar", "-cf", path("gnutar.tar"), "-C", out, "plain.txt")

# ---- Compressed streams.
with open(path("gzip.gz"), "wb") as dst:
    run("gzip", "-c", path("plain.txt"), stdout=dst)
with tarfile.open(path("python.tar.gz"), "w:gz") as t:
    t.add(path("plain.txt"), arcname="plain.txt")
write("python.bz2", bz2.compress(b"bzip2 text\n" * 10))
write("python.xz", lzma.compress(b"xz text\n" * 10))
run("7z", "a", "-bd", "-y", "-bso0", "-bsp0", path("p7zip.7z"), path("plain.txt"))
write("rar4.rar", b"Rar!\x1a\x07\x00" + bytes.fromhex("cf907300000d00000000000000"))
write("rar5.rar", b"Rar!\x1a\x07\x01\x00" + bytes.fromhex("33921be70a01050600050101808000"))

# ---- Images.
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


write("image.png", b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0,
      0, 0, 0)) + png_chunk(b"IDAT", zlib.compress(b"\0\0")) + png_chunk(b"IEND", b""))
write("image.gif", b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01"
      b"\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
row = b"\xff\xff\xff\x00"
write("image.bmp", b"BM" + struct.pack("<IHHI", 58, 0, 0, 54) + struct.pack(
      "<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 2835, 2835, 0, 0) + row)
write("image.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
      b"\xff\xd9")
write("image.tif", b"II*\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00")

# ---- Text.
write("ascii.txt", b"just ASCII text\nsecond line\n")
write("utf8.txt", "naïve café, 中文文本, emoji \U0001f600\n".encode("utf-8"))
write("utf8-bom.txt", b"\xef\xbb\xbf" + "BOM first: 中文\n".encode("utf-8"))
write("latin1.txt", "Voilà une phrase en français: déjà vu, garçon.\n".encode("latin-1"))
write("cp1252.txt", "\u201cquoted\u201d \u2013 text\n".encode("cp1252"))
write("gbk.txt", "孙子曰：兵者，国之大事，死生之地，存亡之道，不可不察也。\n".encode("gbk"))
write("big5.txt", "孫子曰：兵者，國之大事，死生之地，存亡之道，不可不察也。\n".encode("big5"))
write("utf16le-bom.txt", b"\xff\xfe" + "UTF-16 text 中文\n".encode("utf-16-le"))
write("utf16be-bom.txt", b"\xfe\xff" + "UTF-16 text 中文\n".encode("utf-16-be"))
write("utf16le.txt", "UTF-16 little-endian text without a mark\n".encode("utf-16-le"))
write("utf16be.txt", "UTF-16 big-endian text without a mark\n".encode("utf-16-be"))
write("page.html", b"<!DOCTYPE html>\n<html><body><p>hi</p></body></html>\n")
write("fragment.html", b"\n  <div class=\"x\">fragment</div>\n")
write("utf16.html", b"\xff\xfe" + "<html><body>hi</body></html>".encode("utf-16-le"))
write("latin1.html", "<html><body>café</body></html>".encode("latin-1"))
write("data.xml", b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><a>1</a></root>\n")
write("utf16.xml", b"\xff\xfe" + '<?xml version="1.0"?><svg/>'.encode("utf-16-le"))
write("data.json", b'{"name": "value", "list": [1, 2.5e3, -0.1, true, false, null, "\\u00e9"]}')
write("array.json", b"  [\n {\"a\": {}}, [], \"x\"\n]\n")
write("random.bin", rng.randbytes(2048))
