#!/usr/bin/env python3
"""Writes the office tree of the readers' system test into the directory given as first
argument: LibreOffice workbooks and presentations on their own and as members of a zip, tar,
tar.gz, gzip and 7z, the document readers' generated fixtures with line breaks, notes and
absent cells, and, when the shared corpus is given as third argument, a corpus presentation.
The second argument is the source tree. Every value is planted in place (the same number of
bytes), so every offset of a compound file stays as it was.
Usage: make_office_tree.py TREE SOURCE [CORPUS]
"""
import gzip
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ID = "110101199003077774"     # check character valid
CARD = "6222020200112233446"  # Luhn check digit valid
# A valid identity card number that a double holds exactly, for a number cell.
NUMBER_ID = 110101199003078048


def put(rel, data):
    path = os.path.join(OUT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def swap(data, old, new, encodings, at_least=1):
    """Replaces old by new (of the same length) in every encoding; fails when fewer than
    at_least places were found."""
    assert len(old) == len(new), (old, new)
    found = 0
    for enc in encodings:
        found += data.count(old.encode(enc))
        data = data.replace(old.encode(enc), new.encode(enc))
    if found < at_least:
        sys.exit(f"{old!r} found {found} times, wanted {at_least}")
    return data


def lo_workbook(src):
    """The LibreOffice workbook with one valid identity card number: its identifier column
    holds numbers (doubles in NUMBER records); the last row's becomes NUMBER_ID, and every
    other row's becomes 0, so that no number is valid by chance."""
    with open(os.path.join(src, "content-extract-engine/contenttotext/compressextractor/"
                                "testdata/lo_large.xls"), "rb") as f:
        data = f.read()
    last = struct.pack("<d", float(110101199003077777))
    assert data.count(last) == 1
    data = data.replace(last, struct.pack("<d", float(NUMBER_ID)))
    for i in range(1, 701):
        data = data.replace(struct.pack("<d", float(f"11010119900307{i:04d}")),
                            struct.pack("<d", 0.0))
    return data


def lo_presentation(src):
    with open(os.path.join(src, "office-parse/ppt-parse/testdata/lo_slides.ppt"), "rb") as f:
        data = f.read()
    data = swap(data, "110101199003077777", ID, ["utf-16-le"])
    return swap(data, "6222020200112233445", CARD, ["utf-16-le"])


def rezip(path, edit):
    """The package at path with edit applied to every member's bytes, in the same order and
    with the same compression."""
    out = io.BytesIO()
    with zipfile.ZipFile(path) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            zout.writestr(info, edit(zin.read(info)), compress_type=info.compress_type)
    return out.getvalue()


def main(out, src, corpus):
    global OUT
    OUT = out
    xls = lo_workbook(src)
    ppt = lo_presentation(src)
    put("office/lo_large.xls", xls)
    put("office/lo_slides.ppt", ppt)

    members = [("sheets/lo_large.xls", xls), ("slides/lo_slides.ppt", ppt)]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    put("archives/office.zip", buf.getvalue())
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    put("archives/office.tar", buf.getvalue())
    put("archives/office.tar.gz", gzip.compress(buf.getvalue()))
    put("archives/lo_large.xls.gz", gzip.compress(xls))
    put("archives/lo_slides.ppt.gz", gzip.compress(ppt))
    with tempfile.TemporaryDirectory() as work:
        for name, data in members:
            os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        subprocess.run(["7z", "a", "-bd", "-y", os.path.join(OUT, "archives", "office.7z"),
                        "sheets", "slides"], cwd=work, check=True, stdout=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory() as fixtures:
        subprocess.run([sys.executable, os.path.join(src, "content-extract-engine/contenttotext/"
                                                          "docreaders/testdata/make_fixtures.py"),
                        fixtures], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(OUT, "docs"), exist_ok=True)
        for name in ("breaks.pptx", "breaks.docx", "sparse.xlsx"):
            shutil.copy(os.path.join(fixtures, name), os.path.join(OUT, "docs", name))
        # Zips as zipfile writes them by default (stored), of a line of text and a package
        # large enough that the archive's first bytes end inside it: each is a zip, and both of
        # its members are read.
        rng = random.Random(7)
        for name in ("breaks.docx", "sparse.xlsx", "breaks.pptx"):
            package = io.BytesIO()
            with zipfile.ZipFile(os.path.join(fixtures, name)) as zin, \
                    zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as zout:
                for info in zin.infolist():
                    zout.writestr(info, zin.read(info), compress_type=info.compress_type)
                zout.writestr("docProps/thumbnail.jpeg", rng.randbytes(45000),
                              compress_type=zipfile.ZIP_STORED)
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w") as z:
                z.writestr("id.txt", "编号 %s 记录\n" % ID)
                z.writestr(name, package.getvalue())
            put("archives/stored-%s.zip" % name.rsplit(".", 1)[1], buf.getvalue())
        # The notes' numbers fail their checks: valid ones of the same length instead.
        put("docs/notes.odt", rezip(os.path.join(fixtures, "notes.odt"), lambda b: b.replace(
            b"110101199003077777", ID.encode()).replace(b"6222020200112233445", CARD.encode())))

    if corpus:
        # A presentation that keeps its text both in the slide list and in the slides'
        # drawings: the keyword goes into both places.
        with open(os.path.join(corpus, "ppt", "testPPT.ppt"), "rb") as f:
            data = f.read()
        put("corpus/testPPT.ppt", swap(data, "Created with", "confidential", ["ascii"], 2))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
