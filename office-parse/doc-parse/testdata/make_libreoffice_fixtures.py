#!/usr/bin/env python3
"""Makes the LibreOffice-written DOC and PPT fixtures and their expected texts.

Run once by hand where LibreOffice is installed (soffice); the outputs are committed, and the
tests never need LibreOffice:

    python3 make_libreoffice_fixtures.py

The DOC fixtures go beside this script, the PPT fixtures to ../../ppt-parse/testdata. Each
document's expected text is LibreOffice's own: the DOC through its text export, the PPT
through its ODP export, whose slide paragraphs (notes left out) are read here. The PPT expected texts of the
shared corpus files are made the same way into ../../ppt-parse/testdata/corpus-expected.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
PPT_DIR = os.path.join(HERE, "..", "..", "ppt-parse", "testdata")
CORPUS = os.path.join(HERE, "..", "..", "..", "..", "shared", "corpus")

NS = (
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
    'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
    'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
    'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
    'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"'
)


def p(text):
    return "<text:p>%s</text:p>" % escape(text)


def table(rows):
    cols = len(rows[0])
    out = ['<table:table table:name="T%d">' % (id(rows) % 1000),
           '<table:table-column table:number-columns-repeated="%d"/>' % cols]
    for row in rows:
        out.append("<table:table-row>")
        for cell in row:
            out.append("<table:table-cell>%s</table:table-cell>" % p(cell))
        out.append("</table:table-row>")
    out.append("</table:table>")
    return "".join(out)


def writer_doc(paragraphs_xml, header=None, footer=None):
    master = ""
    if header or footer:
        master = ('<office:master-styles><style:master-page style:name="Standard" '
                  'style:page-layout-name="pm1">%s%s</style:master-page>'
                  '</office:master-styles>') % (
                      "<style:header>%s</style:header>" % p(header) if header else "",
                      "<style:footer>%s</style:footer>" % p(footer) if footer else "")
    styles = ('<office:automatic-styles><style:page-layout style:name="pm1"/>'
              '<style:style style:name="B" style:family="text"><style:text-properties '
              'fo:font-weight="bold"/></style:style></office:automatic-styles>')
    return ('<?xml version="1.0" encoding="UTF-8"?><office:document %s office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.text">%s%s<office:body>'
            '<office:text>%s</office:text></office:body></office:document>') % (
                NS, styles, master, "".join(paragraphs_xml))


def impress_doc(slides):
    pages = []
    for i, shapes in enumerate(slides):
        frames = []
        for j, shape in enumerate(shapes):
            y = 1 + 5 * j
            if isinstance(shape[0], list):  # a table: a list of rows
                frames.append('<draw:frame svg:x="1cm" svg:y="%dcm" svg:width="20cm" '
                              'svg:height="4cm">%s</draw:frame>' % (y, table(shape)))
            else:
                cls = ' presentation:class="title"' if j == 0 else ""
                frames.append('<draw:frame%s svg:x="1cm" svg:y="%dcm" svg:width="20cm" '
                              'svg:height="4cm"><draw:text-box>%s</draw:text-box>'
                              '</draw:frame>' % (cls, y, "".join(p(t) for t in shape)))
        pages.append('<draw:page draw:name="s%d" draw:master-page-name="Default">%s</draw:page>'
                     % (i + 1, "".join(frames)))
    return ('<?xml version="1.0" encoding="UTF-8"?><office:document %s office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.presentation">'
            '<office:master-styles><style:master-page style:name="Default"/>'
            '</office:master-styles><office:body><office:presentation>%s'
            '</office:presentation></office:body></office:document>') % (NS, "".join(pages))


def soffice(src, fmt, outdir):
    subprocess.run(["soffice", "--headless", "--convert-to", fmt, "--outdir", outdir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def odp_slide_text(path):
    """The paragraphs of each slide of an ODP (notes left out), one a line, slides in order."""
    import xml.etree.ElementTree as ET
    ns = {"draw": "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0",
          "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
          "presentation": "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"}
    notes_tag = "{%s}notes" % ns["presentation"]
    para_tag = "{%s}p" % ns["text"]
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("content.xml"))
    lines = []

    def walk(el):
        if el.tag == notes_tag:
            return
        if el.tag == para_tag:
            text = "".join(el.itertext())
            if text.strip():
                lines.append(text)
            return
        for child in el:
            walk(child)

    for page in root.iter("{%s}page" % ns["draw"]):
        walk(page)
    return "\n".join(lines) + "\n"


LONG = ("第%d段：客户资料与合同条款的说明文字，含编号 A-%04d 与 ASCII text for paragraph %d. ")


def main():
    if not shutil.which("soffice"):
        sys.exit("soffice is needed to make these fixtures")
    work = tempfile.mkdtemp()
    docs = {
        "lo_writer.doc": writer_doc(
            [p("Customer record 客户档案"),
             '<text:p>Name 姓名: <text:span text:style-name="B">张三</text:span> '
             'phone 13800138000</text:p>',
             table([["证件号码", "110101199003077777", "ok"],
                    ["Card", "6222020200112233445", "银行卡"],
                    ["合计", "3", "end"]]),
             p("After the table: 表格之后的段落。"),
             p("Email: zhang.san@example.com, 地址：北京市海淀区")],
            header="Confidential 机密 header", footer="Footer page 页脚"),
        "lo_ascii.doc": writer_doc(
            [p("Plain ASCII only document."), p("Second paragraph with digits 0123456789.")]),
        "lo_long.doc": writer_doc([p(LONG % (i, i, i)) for i in range(400)]),
    }
    for name, xml in docs.items():
        src = os.path.join(work, name.replace(".doc", ".fodt"))
        with open(src, "w", encoding="utf-8") as f:
            f.write(xml)
        soffice(src, "doc", work)
        shutil.copy(os.path.join(work, name), os.path.join(HERE, name))
        soffice(os.path.join(work, name), "txt:Text (encoded):UTF8", work)
        shutil.copy(os.path.join(work, name.replace(".doc", ".txt")),
                    os.path.join(HERE, name + ".expected.txt"))

    slides = {
        "lo_slides.ppt": [
            [["First slide 第一页 title"], ["Body line one", "身份证 110101199003077777"]],
            [["Second slide 表格"], [["Cell A1", "单元 B1"], ["6222020200112233445", "末尾"]]],
            [["Third slide"], ["Email zhang.san@example.com", "电话 13800138000"],
             ["Another text box 另一个文本框"]],
        ],
    }
    os.makedirs(PPT_DIR, exist_ok=True)
    for name, content in slides.items():
        src = os.path.join(work, name.replace(".ppt", ".fodp"))
        with open(src, "w", encoding="utf-8") as f:
            f.write(impress_doc(content))
        soffice(src, "ppt", work)
        shutil.copy(os.path.join(work, name), os.path.join(PPT_DIR, name))
        soffice(os.path.join(work, name), "odp", work)
        with open(os.path.join(PPT_DIR, name + ".expected.txt"), "w", encoding="utf-8") as f:
            f.write(odp_slide_text(os.path.join(work, name.replace(".ppt", ".odp"))))

    corpus_out = os.path.join(PPT_DIR, "corpus-expected")
    os.makedirs(corpus_out, exist_ok=True)
    for name in ("testPPT.ppt", "54880_chinese.ppt"):
        src = os.path.join(CORPUS, "ppt", name)
        if not os.path.exists(src):
            continue
        soffice(src, "odp", work)
        with open(os.path.join(corpus_out, name + ".expected.txt"), "w", encoding="utf-8") as f:
            f.write(odp_slide_text(os.path.join(work, name.replace(".ppt", ".odp"))))
    doc_out = os.path.join(HERE, "corpus-expected")
    os.makedirs(doc_out, exist_ok=True)
    for name in ("testWORD.doc", "61490.doc", "simple-table.doc", "raw_text.doc"):
        src = os.path.join(CORPUS, "doc", name)
        if not os.path.exists(src):
            continue
        soffice(src, "txt:Text (encoded):UTF8", work)
        shutil.copy(os.path.join(work, name.replace(".doc", ".txt")),
                    os.path.join(doc_out, name + ".expected.txt"))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
