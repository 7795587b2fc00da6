#!/usr/bin/env python3
"""Writes the demo's sample tree into the directory given as argument: one document of every
supported format with made-up identity-card, bank-card and phone numbers and keywords, plus
decoys that must not be reported. DOC, XLS and PPT come from the project's committed
LibreOffice fixtures (the second argument is the source tree); everything else is made here.
The document makers (docx, xlsx, pptx, odt, pdf, rar5_stored) serve the scan benchmark too.
"""
import gzip
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

OUT = "."
ID = "110101199003077774"    # check character valid
CARD = "6222020200112233446"  # Luhn check digit valid
PHONE = "13800138000"
LINE = f"客户 张三 身份证号码 {ID} 银行卡 {CARD} 手机 {PHONE} 机密 confidential"


def put(rel, data):
    """Writes data (bytes or text) to rel below OUT, making its directories."""
    path = os.path.join(OUT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def package(parts):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            z.writestr(name, text)
    return buf.getvalue()


CT = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/{part}" ContentType="{type}"/></Types>'
RELS = '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="{part}"/></Relationships>'


def docx(text):
    part = "word/document.xml"
    body = ('<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            f'<w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:body></w:document>')
    return package([("[Content_Types].xml", CT.format(part=part, type="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml")),
                    ("_rels/.rels", RELS.format(part=part)), (part, body)])


def xlsx(rows):
    part = "xl/workbook.xml"
    wb = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
          '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')
    wbrels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
              '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    cells = ""
    for r, row in enumerate(rows, 1):
        cells += f'<row r="{r}">'
        for c, v in enumerate(row):
            ref = f"{chr(65 + c)}{r}"
            if isinstance(v, (int, float)):
                cells += f'<c r="{ref}"><v>{v}</v></c>'
            else:
                cells += f'<c r="{ref}" t="inlineStr"><is><t>{v}</t></is></c>'
        cells += "</row>"
    sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             f'<sheetData>{cells}</sheetData></worksheet>')
    return package([("[Content_Types].xml", CT.format(part=part, type="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml")),
                    ("_rels/.rels", RELS.format(part=part)), (part, wb),
                    ("xl/_rels/workbook.xml.rels", wbrels), ("xl/worksheets/sheet1.xml", sheet)])


def pptx(text):
    part = "ppt/presentation.xml"
    pres = ('<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            '<p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>')
    prels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
             '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/></Relationships>')
    slide = ('<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">'
             f'<p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')
    return package([("[Content_Types].xml", CT.format(part=part, type="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml")),
                    ("_rels/.rels", RELS.format(part=part)), (part, pres),
                    ("ppt/_rels/presentation.xml.rels", prels), ("ppt/slides/slide1.xml", slide)])


def odt(text):
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
               f'<office:body><office:text><text:p>{text}</text:p></office:text></office:body></office:document-content>')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)
        z.writestr("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>', zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def pdf(text):
    """A one-page PDF showing text, or each text of a list on its own line. ASCII only in the
    content stream (Helvetica with WinAnsi encoding), without parentheses or backslashes."""
    if isinstance(text, str):
        stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()
    else:
        shown = " T* ".join(f"({line}) Tj" for line in text)
        stream = f"BT /F1 10 Tf 12 TL 36 760 Td {shown} ET".encode()
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
            b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def rar5_stored(name, data):
    def vint(n):
        out = bytearray()
        while True:
            b, n = n & 0x7F, n >> 7
            out.append(b | 0x80 if n else b)
            if not n:
                return bytes(out)

    def header(t, flags, fields, data_size=None):
        body = vint(t) + vint(flags) + (vint(data_size) if data_size is not None else b"") + fields
        sized = vint(len(body)) + body
        return struct.pack("<I", zlib.crc32(sized)) + sized

    nm = name.encode()
    fields = vint(0x4) + vint(len(data)) + vint(0o100644) + struct.pack("<I", zlib.crc32(data))
    fields += vint(0) + vint(1) + vint(len(nm)) + nm
    return (b"Rar!\x1a\x07\x01\x00" + header(1, 0, vint(0)) + header(2, 0x2, fields, len(data)) +
            data + header(5, 0, vint(0)))


def main(out, src):
    global OUT
    OUT = out
    text = (LINE + "\n").encode()
    put("文档/客户资料.txt", text)
    put("文档/page.html", f"<html><body><p>{LINE}</p></body></html>\n")
    put("文档/record.json", '{"name": "张三", "id": "%s", "card": "%s"}\n' % (ID, CARD))
    put("文档/record.xml", f"<?xml version=\"1.0\"?><r><id>{ID}</id><phone>{PHONE}</phone></r>\n")
    put("office/合同.docx", docx(LINE))
    put("office/名单.xlsx", xlsx([["姓名", "身份证号码", "金额"], ["张三", ID, 3], [1, 2, 3]]))
    put("office/汇报.pptx", pptx(LINE))
    put("office/说明.odt", odt(LINE))
    put("office/note.rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}}\\f0 card %s id %s\\par}\n" % (CARD, ID))
    put("office/report.pdf", pdf(f"ID {ID} card {CARD} phone {PHONE} confidential"))
    # The committed fixtures carry numbers whose check digits fail; each is swapped in place for a
    # valid number of the same length (16-bit text in DOC and PPT, 8-bit in the XLS string table),
    # so every byte offset of the compound file stays as it was.
    SWAPS = [("110101199003077777", ID), ("6222020200112233445", CARD),
             ("110101199003071234", "110101199003071233")]
    for rel in ("office-parse/doc-parse/testdata/lo_writer.doc", "office-parse/xls-parse/testdata/lo_biff8.xls",
                "office-parse/ppt-parse/testdata/lo_slides.ppt"):
        with open(os.path.join(src, rel), "rb") as f:
            data = f.read()
        for old, new in SWAPS:
            for enc in ("ascii", "utf-16-le"):
                data = data.replace(old.encode(enc), new.encode(enc))
        put(os.path.join("office", os.path.basename(rel)), data)

    inner = package([("inner/客户.txt", text)])
    put("archives/bundle.zip", package([("a/客户资料.txt", text), ("nested.zip", inner)]))
    tar_buf = io.BytesIO()
    with tarfile.open(fileobj=tar_buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        info = tarfile.TarInfo("归档/客户资料.txt")
        info.size = len(text)
        t.addfile(info, io.BytesIO(text))
    put("archives/bundle.tar", tar_buf.getvalue())
    put("archives/bundle.tar.gz", gzip.compress(tar_buf.getvalue()))
    put("archives/note.txt.gz", gzip.compress(text))
    put("archives/bundle.rar", rar5_stored("客户资料.txt", text))
    work = os.path.join(OUT, ".7z-src")
    os.makedirs(work)
    with open(os.path.join(work, "客户资料.txt"), "wb") as f:
        f.write(text)
    subprocess.run(["7z", "a", "-bd", "-y", os.path.join(OUT, "archives", "bundle.7z"), "客户资料.txt"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(work)

    # Decoys: numbers that fail their checks, and a file the policy's path exception exempts.
    put("decoys/wrong.txt", "身份证 110101199003077770 卡 6222020200112233440 订单号 1380013800012345\n")
    put("decoys/server.log", f"{LINE}\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
