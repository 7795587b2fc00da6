#!/usr/bin/env python3
"""Writes the document fixtures of the reader tests into the directory given as argument.

Packages are written by zipfile where it suffices and by a small raw zip writer where a
member must lie about its size; PDFs are written byte by byte, with RC4 encryption where a
password is wanted.
"""
import hashlib
import os
import struct
import sys
import zipfile
import zlib

OUT = sys.argv[1]


def put(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- zip helpers

def ooxml(name, parts):
    with zipfile.ZipFile(os.path.join(OUT, name), "w", zipfile.ZIP_DEFLATED) as z:
        for part, text in parts:
            z.writestr(part, text)


def raw_zip(members):
    """members: (name, data, declared_size or None). Deflated; the local and central headers
    carry declared_size (default: the true size) and the CRC of the first declared bytes."""
    out = bytearray()
    central = bytearray()
    for name, data, declared in members:
        nm = name.encode()
        size = len(data) if declared is None else declared
        crc = zlib.crc32(data[:size]) & 0xFFFFFFFF
        co = zlib.compressobj(9, zlib.DEFLATED, -15)
        comp = co.compress(data) + co.flush()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(comp), size,
                           len(nm), 0) + nm + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc,
                               len(comp), size, len(nm), 0, 0, 0, 0, 0, offset) + nm
    cd_at = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members),
                       len(central), cd_at, 0)
    return bytes(out)


CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')


def root_rels(target):
    return ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="%s"/></Relationships>' % target)


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx_xml(body):
    return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document %s><w:body>%s</w:body></w:document>' % (W, body)


def para(*runs):
    return "<w:p>" + "".join("<w:r><w:t xml:space=\"preserve\">%s</w:t></w:r>" % r for r in runs) + "</w:p>"


# ---------------------------------------------------------------- DOCX

DOCX_BODY = (para("Hello ", "world") + para("客户姓名：张三") +
             "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r><w:r><w:delText>gone</w:delText></w:r></w:p>"
             "<w:tbl><w:tr><w:tc>" + para("cell 1") + "</w:tc></w:tr></w:tbl>")
ooxml("hello.docx", [("[Content_Types].xml", CT), ("_rels/.rels", root_rels("word/document.xml")),
                     ("word/document.xml", docx_xml(DOCX_BODY))])
# The main part named by the root relationship, not by its usual name.
ooxml("renamed.docx", [("[Content_Types].xml", CT), ("_rels/.rels", root_rels("/word/main.xml")),
                       ("word/main.xml", docx_xml(para("elsewhere")))])

# The document part declares fewer bytes than its data inflates to: only the declared bytes
# count, and the hidden tail is never read.
good = docx_xml(para("declared part"))
hidden = good + "<w:p><w:r><w:t>HIDDEN TAIL</w:t></w:r></w:p>" * 50
put("oversized_member.docx", raw_zip([("[Content_Types].xml", CT.encode(), None),
                                      ("word/document.xml", hidden.encode(), len(good.encode()))]))
# A member that claims to inflate to 3 GiB (a zip bomb) is refused before reading.
put("bomb.docx", raw_zip([("[Content_Types].xml", CT.encode(), None),
                          ("word/document.xml", good.encode(), 3 * 1024 ** 3)]))
# Elements nested far beyond any real document.
deep = docx_xml("<w:p>" * 100000 + "x" + "</w:p>" * 100000)
ooxml("deep.docx", [("[Content_Types].xml", CT), ("word/document.xml", deep)])
# Entity declarations (billion laughs) are refused.
laughs = ('<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
          '<w:document %s><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>' % W)
ooxml("entities.docx", [("[Content_Types].xml", CT), ("word/document.xml", laughs)])
# A local header naming the main part, then garbage and no central directory.
name = b"word/document.xml"
put("corrupt.docx", struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, 64, 640, len(name), 0)
    + name + os.urandom(64) + b"\x00" * 100)
with open(os.path.join(OUT, "hello.docx"), "rb") as f:
    whole = f.read()
put("truncated.docx", whole[: len(whole) // 2])

# ---------------------------------------------------------------- ODT

ODT_CONTENT = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
               '<text:h>Title 标题</text:h><text:p>one<text:s text:c="3"/>two<text:tab/>three</text:p>'
               '<text:p><text:span>身份证</text:span> 110101</text:p></office:text></office:body></office:document-content>')


def odt(name, content):
    """A text document of its mimetype and content.xml."""
    with zipfile.ZipFile(os.path.join(OUT, name), "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text",
                   compress_type=zipfile.ZIP_STORED)
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)


odt("hello.odt", ODT_CONTENT)

# ---------------------------------------------------------------- XLSX

SS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def workbook(sheets):
    return ('<?xml version="1.0" encoding="UTF-8"?><workbook %s %s><sheets>%s</sheets></workbook>'
            % (SS, R, "".join('<sheet name="S%d" sheetId="%d" r:id="rId%d"/>' % (i, i, i) for i in sheets)))


def wb_rels(targets):
    rels = "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="%s"/>' % (i, t)
                   for i, t in targets)
    rels += '<Relationship Id="rId99" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
    return '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % rels


def sheet(rows):
    return ('<?xml version="1.0" encoding="UTF-8"?><worksheet %s><sheetData>%s</sheetData></worksheet>'
            % (SS, "".join("<row>%s</row>" % "".join(rows_) for rows_ in rows)))


shared = ('<?xml version="1.0" encoding="UTF-8"?><sst %s count="3" uniqueCount="3">'
          '<si><t>a</t></si><si><t>b</t></si><si><r><t>手机</t></r><r><t>号</t></r><rPh><t>ショウ</t></rPh></si><si><t>c</t></si></sst>' % SS)
# Workbook order is S2 (sheet2.xml) then S1: the reader follows the workbook, not file names.
ooxml("hello.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1, 2]).replace('r:id="rId1"', 'r:id="rIdX"').replace('r:id="rId2"', 'r:id="rId1"').replace('r:id="rIdX"', 'r:id="rId2"')),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml"), (2, "/xl/worksheets/sheet2.xml")])),
    ("xl/sharedStrings.xml", shared),
    # first in workbook order (rId1): a b / c
    ("xl/worksheets/sheet1.xml", sheet([['<c r="A1" t="s"><v>0</v></c>', '<c r="B1" t="s"><v>1</v></c>'],
                                        ['<c r="A2" t="s"><v>3</v></c>']])),
    # second: a number as stored, a date serial, an inline string, a formula's cached value,
    # a shared string with rich runs, and an out-of-range shared index (nothing)
    ("xl/worksheets/sheet2.xml", sheet([['<c r="A1"><v>3.50</v></c>', '<c r="B1" s="1"><v>45000</v></c>',
                                         '<c r="C1" t="inlineStr"><is><t>内联</t></is></c>'],
                                        ['<c r="A2"><f>A1*2</f><v>7</v></c>', '<c r="B2" t="s"><v>2</v></c>',
                                         '<c r="C2" t="s"><v>99</v></c>', '<c r="D2" t="b"><v>1</v></c>']])),
])
# The first sheet alone: a, b in row 1 and c in row 2.
ooxml("abc.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1])),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml")])),
    ("xl/sharedStrings.xml", shared),
    ("xl/worksheets/sheet1.xml", sheet([['<c r="A1" t="s"><v>0</v></c>', '<c r="B1" t="s"><v>1</v></c>'],
                                        ['<c r="A2" t="s"><v>3</v></c>']])),
])

# ---------------------------------------------------------------- PPTX

P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'


def slide(*texts):
    return ('<?xml version="1.0" encoding="UTF-8"?><p:sld %s><p:cSld><p:spTree>%s</p:spTree></p:cSld></p:sld>'
            % (P, "".join("<p:sp><p:txBody><a:p><a:r><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>" % t for t in texts)))


ooxml("hello.pptx", [
    ("[Content_Types].xml", CT),
    ("ppt/slides/slide1.xml", slide("First slide", "第一页")),
    ("ppt/slides/slide2.xml", slide("Second <![CDATA[cdata]]>".replace("<![CDATA[cdata]]>", "&amp; more"))),
    ("ppt/slides/_rels/slide1.xml.rels", root_rels("x")),
    ("ppt/presentation.xml", "<p:presentation %s>not a slide</p:presentation>" % P),
])
ooxml("noslides.pptx", [("[Content_Types].xml", CT), ("ppt/presentation.xml", "<x/>")])
# The second slide breaks off in a syntax error: its text before the error is kept.
ooxml("badslide.pptx", [
    ("ppt/slides/slide1.xml", slide("good")),
    ("ppt/slides/slide2.xml", '<?xml version="1.0"?><p:sld %s><a:t>kept</a:t><a:t>broken</p:sld>' % P),
])

# ---------------------------------------------------------------- separators and duplicates

# Values in neighbouring cells next to numeric columns: an ID-card number, a bank-card number
# and a phone number, each between numbers, must stay apart from them.
ooxml("adjacent.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1])),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml")])),
    ("xl/sharedStrings.xml", shared),
    ("xl/worksheets/sheet1.xml", sheet([
        ['<c r="A1"><v>1</v></c>', '<c r="B1" t="inlineStr"><is><t>11010519491231002X</t></is></c>',
         '<c r="C1"><v>2024</v></c>'],
        ['<c r="A2"><v>2</v></c>', '<c r="B2"><v>6222021234567890128</v></c>', '<c r="C2"><v>35</v></c>'],
        ['<c r="A3"><v>3</v></c>', '<c r="B3"><v>13812345678</v></c>', '<c r="C3"><v>42</v></c>'],
        [],
    ])),
])
# One shared string used by many cells: the text would be hundreds of times the package.
big = "x" * 4096
ooxml("amplifying.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1, 2])),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml"), (2, "worksheets/sheet2.xml")])),
    ("xl/sharedStrings.xml", '<sst %s><si><t>%s</t></si></sst>' % (SS, big)),
    ("xl/worksheets/sheet1.xml", sheet([['<c t="s"><v>0</v></c>'] * 64] * 64)),
    ("xl/worksheets/sheet2.xml", sheet([['<c t="s"><v>0</v></c>'] * 64] * 64)),
])
# A text box stored for two renderers: DrawingML in mc:Choice, VML in mc:Fallback.
MC = 'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"'
textbox = ('<w:p><w:r><mc:AlternateContent %s><mc:Choice Requires="wps"><w:drawing><wps:txbx>'
           '<w:txbxContent><w:p><w:r><w:t>box 13812345678</w:t></w:r></w:p></w:txbxContent>'
           '</wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>'
           '<w:p><w:r><w:t>box 13812345678</w:t></w:r></w:p></w:txbxContent></v:textbox></w:pict>'
           '</mc:Fallback></mc:AlternateContent></w:r></w:p>') % MC
ooxml("textbox.docx", [("[Content_Types].xml", CT), ("_rels/.rels", root_rels("word/document.xml")),
                       ("word/document.xml", docx_xml(para("before") + textbox + para("after")))])
# A slide with two paragraphs in one shape, a table and an alternate-content shape.
table = ('<p:graphicFrame><a:graphic><a:graphicData><a:tbl>'
         '<a:tr><a:tc><a:txBody><a:p><a:r><a:t>1</a:t></a:r></a:p></a:txBody></a:tc>'
         '<a:tc><a:txBody><a:p><a:r><a:t>13812345678</a:t></a:r></a:p><a:p><a:r><a:t>two</a:t></a:r></a:p></a:txBody></a:tc></a:tr>'
         '<a:tr><a:tc><a:txBody><a:p><a:r><a:t>2</a:t></a:r></a:p></a:txBody></a:tc>'
         '<a:tc><a:txBody><a:p><a:r><a:t>42</a:t></a:r></a:p></a:txBody></a:tc></a:tr>'
         '</a:tbl></a:graphicData></a:graphic></p:graphicFrame>')
alt = ('<mc:AlternateContent %s><mc:Choice Requires="p14"><p:sp><p:txBody><a:p><a:r><a:t>once</a:t>'
       '</a:r></a:p></p:txBody></p:sp></mc:Choice><mc:Fallback><p:sp><p:txBody><a:p><a:r><a:t>once'
       '</a:t></a:r></a:p></p:txBody></p:sp></mc:Fallback></mc:AlternateContent>') % MC
ooxml("table.pptx", [
    ("[Content_Types].xml", CT),
    ("ppt/slides/slide1.xml",
     '<?xml version="1.0" encoding="UTF-8"?><p:sld %s><p:cSld><p:spTree><p:sp><p:txBody>'
     '<a:p><a:r><a:t>2024</a:t></a:r></a:p><a:p><a:r><a:t>11010519491231002X</a:t></a:r></a:p>'
     '</p:txBody></p:sp>%s%s</p:spTree></p:cSld></p:sld>' % (P, table, alt)),
])
# Line breaks inside one paragraph: two phone numbers on two lines must stay two numbers.
ooxml("breaks.pptx", [
    ("[Content_Types].xml", CT),
    ("ppt/slides/slide1.xml",
     '<?xml version="1.0" encoding="UTF-8"?><p:sld %s><p:cSld><p:spTree><p:sp><p:txBody>'
     '<a:p><a:r><a:t>电话 13800138000</a:t></a:r><a:br><a:rPr lang="zh-CN"/></a:br>'
     '<a:r><a:t>13912345678</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % P),
])
ooxml("breaks.docx", [("[Content_Types].xml", CT), ("_rels/.rels", root_rels("word/document.xml")),
                      ("word/document.xml", docx_xml(
                          '<w:p><w:r><w:t>13800138000</w:t><w:br/><w:t>13912345678</w:t></w:r>'
                          '<w:r><w:cr/><w:t>13700000000</w:t></w:r></w:p>'))])
# A footnote's and an endnote's citation marks and a comment's author and date next to values.
NOTES_CONTENT = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
                 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                 'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                 'xmlns:dc="http://purl.org/dc/elements/1.1/"><office:body><office:text>'
                 '<text:p>身份证 110101199003077777<text:note text:id="ftn1" text:note-class="footnote">'
                 '<text:note-citation>1</text:note-citation><text:note-body><text:p>脚注</text:p>'
                 '</text:note-body></text:note> 后文</text:p>'
                 '<text:p>卡号 6222020200112233445<text:note text:id="edn1" text:note-class="endnote">'
                 '<text:note-citation>2</text:note-citation><text:note-body><text:p>尾注</text:p>'
                 '</text:note-body></text:note></text:p>'
                 '<text:p>电话 13912345678<office:annotation><dc:creator>张三</dc:creator>'
                 '<dc:date>2024-01-02T03:04:05</dc:date><text:p>批注</text:p></office:annotation>'
                 '</text:p></office:text></office:body></office:document-content>')
odt("notes.odt", NOTES_CONTENT)
# A date and an author field inside a paragraph stay in its line.
odt("fields.odt", '<?xml version="1.0" encoding="UTF-8"?><office:document-content '
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
    '<text:p>出生日期：<text:date>1990-01-01</text:date> 作者 <text:creator>张三</text:creator></text:p>'
    '</office:text></office:body></office:document-content>')
# Rows that leave cells out: each cell keeps its column's place. References in lower case,
# out of order, past the last column or missing take the next column.
ooxml("sparse.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1])),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml")])),
    ("xl/sharedStrings.xml", shared),
    ("xl/worksheets/sheet1.xml", sheet([
        ['<c r="A1"><v>1</v></c>', '<c r="D1"><v>13800138000</v></c>'],
        ['<c r="C2"><v>2</v></c>', '<c r="AB2"><v>3</v></c>'],
        ['<c r="b3"><v>4</v></c>', '<c r="A3"><v>5</v></c>', '<c r="XFE3"><v>6</v></c>', '<c><v>7</v></c>'],
    ])),
])
# A cell in the last column of an otherwise empty row.
ooxml("far_cell.xlsx", [
    ("[Content_Types].xml", CT), ("_rels/.rels", root_rels("xl/workbook.xml")),
    ("xl/workbook.xml", workbook([1])),
    ("xl/_rels/workbook.xml.rels", wb_rels([(1, "worksheets/sheet1.xml")])),
    ("xl/sharedStrings.xml", shared),
    ("xl/worksheets/sheet1.xml", sheet([['<c r="XFD1"><v>9</v></c>'], ['<c r="A2"><v>8</v></c>']])),
])
# An encrypted ODT: the manifest lists encryption data for content.xml, whose bytes are not XML.
with zipfile.ZipFile(os.path.join(OUT, "encrypted.odt"), "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text",
               compress_type=zipfile.ZIP_STORED)
    z.writestr("META-INF/manifest.xml",
               '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest '
               'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
               '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
               '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml">'
               '<manifest:encryption-data manifest:checksum-type="SHA1/1K" manifest:checksum="AAAA">'
               '<manifest:algorithm manifest:algorithm-name="Blowfish CFB" manifest:initialisation-vector="AAAA"/>'
               '</manifest:encryption-data></manifest:file-entry></manifest:manifest>',
               compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("content.xml", bytes(range(256)) * 4, compress_type=zipfile.ZIP_STORED)

# ---------------------------------------------------------------- RTF

RTF = (r"{\rtf1\ansi\ansicpg936\deff0{\fonttbl{\f0\fnil\fcharset134 SimSun;}{\f1\fswiss Arial;}{\f2\fswiss\fcharset0 Calibri;}}"
       r"{\colortbl;\red0\green0\blue0;}{\*\generator Test 1.0;}{\info{\title Hidden title}}"
       "\n" r"\f1 Hello, \b bold\b0  world.\par "
       r"\f0 \'d6\'d0\'ce\'c4\par \f2 \'b9\'fa\par "
       r"\uc1\u23458?\u25143?\par "
       r"Tab\tab end\line x\{y\}\\z\par "
       r"{\*\unknowndest skipped}{\pict\pngblip 89504e47}"
       r"\u-10179?\u-8704? emoji\par}")
put("hello.rtf", RTF.encode("latin-1"))
put("deep.rtf", b"{\\rtf1 " + b"{" * 100000 + b"x" + b"}" * 100000 + b"}")

# ---------------------------------------------------------------- PDF

PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def padded(pw):
    return (pw.encode() + PAD)[:32]


def pdf(pages_text, user=None, owner="owner", crop=None, lines=(), rotate=0):
    """pages_text: list of (ascii text, chinese text). A Type0 font with a ToUnicode map
    carries the Chinese characters. user: None for no encryption, else the user password
    (RC4 40-bit, revision 2). crop: the crop box [x0 y0 x1 y1] of every page, none when None.
    lines: more ASCII lines (x, y, text) drawn on every page. rotate: every page's /Rotate."""
    chars = sorted({c for _, zh in pages_text for c in zh})
    cid = {c: i + 1 for i, c in enumerate(chars)}
    fid = b"0123456789abcdef"
    key = None
    o_entry = u_entry = None
    if user is not None:
        o_key = hashlib.md5(padded(owner)).digest()[:5]
        o_entry = rc4(o_key, padded(user))
        perms = -4
        key = hashlib.md5(padded(user) + o_entry + struct.pack("<i", perms) + fid).digest()[:5]
        u_entry = rc4(key, PAD)

    def enc(num, data):
        if key is None:
            return data
        k = hashlib.md5(key + struct.pack("<I", num)[:3] + b"\x00\x00").digest()[:10]
        return rc4(k, data)

    objs = {}
    n_pages = len(pages_text)
    page_ids = [10 + 2 * i for i in range(n_pages)]
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objs[2] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % p for p in page_ids) + b"] /Count %d >>" % n_pages
    objs[3] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    objs[4] = (b"<< /Type /Font /Subtype /Type0 /BaseFont /SimSun /Encoding /Identity-H "
               b"/DescendantFonts [5 0 R] /ToUnicode 7 0 R >>")
    objs[5] = (b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /SimSun /CIDSystemInfo "
               b"<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 6 0 R /DW 1000 >>")
    objs[6] = (b"<< /Type /FontDescriptor /FontName /SimSun /Flags 4 /FontBBox [0 -200 1000 900] "
               b"/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>")
    cmap = ("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
            "/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def "
            "1 begincodespacerange <0000> <FFFF> endcodespacerange %d beginbfchar\n" % len(chars))
    cmap += "".join("<%04X> <%04X>\n" % (cid[c], ord(c)) for c in chars)
    cmap += "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end"
    objs[7] = ("stream", cmap.encode())
    for i, (ascii_text, zh) in enumerate(pages_text):
        content = b"BT /F1 12 Tf 72 720 Td (" + ascii_text.encode() + b") Tj ET"
        if zh:
            content += b" BT /F2 12 Tf 72 700 Td <" + "".join("%04X" % cid[c] for c in zh).encode() + b"> Tj ET"
        for x, y, text in lines:
            content += b" BT /F1 12 Tf %d %d Td (" % (x, y) + text.encode() + b") Tj ET"
        objs[page_ids[i] + 1] = ("stream", content)
        crop_box = b"" if crop is None else b"/CropBox [%d %d %d %d] " % tuple(crop)
        if rotate:
            crop_box += b"/Rotate %d " % rotate
        objs[page_ids[i]] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + crop_box +
                             b"/Contents %d 0 R "
                             b"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>" % (page_ids[i] + 1))
    if key is not None:
        objs[8] = (b"<< /Filter /Standard /V 1 /R 2 /O <" + o_entry.hex().encode() + b"> /U <" +
                   u_entry.hex().encode() + b"> /P -4 >>")
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(objs):
        offsets[num] = len(out)
        body = objs[num]
        out += b"%d 0 obj\n" % num
        if isinstance(body, tuple):
            data = body[1] if num == 8 else enc(num, body[1])
            out += b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
        else:
            out += body
        out += b"\nendobj\n"
    size = max(objs) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for num in range(1, size):
        out += (b"%010d 00000 n \n" % offsets[num]) if num in offsets else b"0000000000 65535 f \n"
    trailer = b"<< /Size %d /Root 1 0 R /ID [<" % size + fid.hex().encode() + b"> <" + fid.hex().encode() + b">]"
    if key is not None:
        trailer += b" /Encrypt 8 0 R"
    out += b"trailer\n" + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


PAGES = [("Page one ASCII", "身份证号码"), ("Page two", ""), ("Page three end", "银行卡")]
put("hello.pdf", pdf(PAGES))
put("encrypted_empty_user.pdf", pdf(PAGES[:1], user=""))
put("encrypted_user.pdf", pdf(PAGES[:1], user="secret"))
whole = pdf(PAGES)
put("truncated.pdf", whole[: len(whole) // 3])
# A 60x9 crop box around the first line's start: a viewer shows only that, the page holds more.
for rotate in (0, 90, 180, 270):
    put("cropped_%d.pdf" % rotate,
        pdf([("Shown 13800138000", "身份证号码")], crop=[70, 716, 130, 725], rotate=rotate,
            lines=[(300, 400, "Hidden middle 13900139000"), (500, 20, "Hidden corner words"),
                   (2, 780, "Hidden top left")]))
put("notapdf.pdf", b"%PDF-1.4\nthis is not a pdf at all\n")
