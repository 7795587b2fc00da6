#!/usr/bin/env python3
"""Makes the LibreOffice workbooks that the XLS text tests read.

Writes a flat OpenDocument spreadsheet (several sheets: Chinese and ASCII strings, numbers,
dates under built-in and custom formats, merged and multi-column cells, an empty sheet, cells
with gaps) and converts it with LibreOffice to BIFF8 (lo_biff8.xls); LibreOffice no longer writes BIFF5,
whose tests read the shared corpus and generated streams.
The generated files are committed; LibreOffice is only needed to make them again:

    python3 make_workbooks.py <output directory>
"""
import os
import shutil
import subprocess
import sys
import tempfile

HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:styles>
 <number:date-style style:name="isodate"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
 <number:date-style style:name="stamp"><number:year number:style="long"/><number:text>/</number:text><number:month number:style="long"/><number:text>/</number:text><number:day number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/></number:date-style>
 <number:number-style style:name="twodp"><number:number number:decimal-places="2" number:min-integer-digits="1"/></number:number-style>
 <style:style style:name="cdate" style:family="table-cell" style:data-style-name="isodate"/>
 <style:style style:name="cstamp" style:family="table-cell" style:data-style-name="stamp"/>
 <style:style style:name="ctwodp" style:family="table-cell" style:data-style-name="twodp"/>
</office:styles>
<office:body><office:spreadsheet>
"""
TAIL = "</office:spreadsheet></office:body></office:document>\n"


def s(text, span=1):
    attr = ' table:number-columns-spanned="%d"' % span if span > 1 else ""
    return ('<table:table-cell office:value-type="string"%s><text:p>%s</text:p></table:table-cell>'
            % (attr, text)) + ("<table:covered-table-cell/>" * (span - 1))


def n(value, style=None):
    st = ' table:style-name="%s"' % style if style else ""
    return '<table:table-cell%s office:value-type="float" office:value="%s"/>' % (st, value)


def d(iso, style="cdate"):
    return ('<table:table-cell table:style-name="%s" office:value-type="date" office:date-value="%s"/>'
            % (style, iso))


def gap(k):
    return '<table:table-cell table:number-columns-repeated="%d"/>' % k


def row(*cells):
    return "<table:table-row>" + "".join(cells) + "</table:table-row>"


def empty_rows(k):
    return '<table:table-row table:number-rows-repeated="%d"><table:table-cell/></table:table-row>' % k


def table(name, rows):
    return '<table:table table:name="%s">' % name + "".join(rows) + "</table:table>"


def document():
    text = table("文本", [
        row(s("姓名"), s("身份证号"), s("城市")),
        row(s("张三"), s("110101199003071234"), s("北京市")),
        row(s("Alice"), s("Bob"), s("Carol")),
        row(s("合并单元格 merged", 3)),
        row(s("ab"), s("cd")),
        row(s("ef")),
    ])
    numbers = table("Numbers", [
        row(n(3), n(0.1), n(1234.5), n(-7)),
        row(n(123456789012345), n(1e21), n(0.03), n(2.5, "ctwodp")),
        row(n(100), n(200), n(300), n(400), n(500)),
    ])
    dates = table("Dates", [
        row(s("date"), d("2018-09-20")),
        row(s("date"), d("1996-08-10")),
        row(s("stamp"), d("2024-02-29T13:45:00", "cstamp")),
        row(s("early"), d("1900-02-01")),
    ])
    empty = table("Empty", [])
    wide = table("Wide", [
        row(s("A1"), gap(2), s("D1"), gap(21), s("Z1")),
        empty_rows(98),
        row(gap(1), s("B100")),
    ])
    return HEAD + text + numbers + dates + empty + wide + TAIL


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    office = shutil.which("soffice") or shutil.which("libreoffice")
    if not office:
        sys.exit("LibreOffice (soffice) is needed to make the workbooks")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "lo_source.fods")
        with open(src, "w", encoding="utf-8") as f:
            f.write(document())
        profile = "file://" + os.path.join(tmp, "profile")
        for name, flt in (("lo_biff8.xls", "MS Excel 97"),):
            subprocess.run([office, "-env:UserInstallation=" + profile, "--headless",
                            "--convert-to", "xls:" + flt, "--outdir", tmp, src],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.move(os.path.join(tmp, "lo_source.xls"), os.path.join(out, name))


if __name__ == "__main__":
    main()
