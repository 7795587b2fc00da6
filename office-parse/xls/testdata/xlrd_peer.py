#!/usr/bin/env python3
"""The cell texts of XLS workbooks as python3-xlrd reads them, for the differential test.

xlrd gives the values (strings, numbers, the number format of each cell and whether xlrd
counts it as a date format); the texts expected from our reader are made from them by our
rules. Where the rules differ from what xlrd shows, the expected text follows our rules, as
this table explains:

| Cell                                  | xlrd shows                      | our text                    |
|---------------------------------------|---------------------------------|-----------------------------|
| FORMULA record                        | the cached result               | the cached result: a number |
|                                       |                                 |   as NUMBER, TRUE or FALSE, |
|                                       |                                 |   an error as nothing       |
| BOOLERR record (booleans, errors)     | 1/0 or an error code            | TRUE or FALSE, an error as  |
|                                       |                                 |   nothing                   |
| NUMBER record under a date format     | a date                          | the number                  |
| RK under built-in formats 18-21, 45-49| a date (time formats)           | the number (not in the list)|
| RK under built-in date formats 14-17, | a date                          | year.month, e.g. 2018.09    |
|   22, 27-36, 50-58                    |                                 |                             |
| RK under a custom date format (>=164) | a date                          | RFC 3339 time in UTC        |
| serial dates                          | Excel's 1900 leap-year day      | 1899-12-30 plus the serial  |
| BIFF5 strings                         | decoded by the code page, or as | decoded by the code page, or|
|                                       |   Latin-1 when there is none    |   as Windows-1252           |
| cell under a hyperlink                | the cell's own text             | the cell's own text         |
| URL hyperlink                         | a link of the sheet             | "description(url)" once, as |
|                                       |                                 |   one more text of its sheet|
| other hyperlinks                      | a link of the sheet             | one text, not compared      |
| encrypted workbook (FILEPASS)         | refuses the file                | fails to open               |

Output per file: "FILE\t<path>", then "ENCRYPTED", "ERROR\t<message>", or one line per cell
with a text: "CELL\t<sheet>\t<row>\t<col>\t<hex of the text bytes>", and one line per
hyperlink: "LINK\t<sheet>\t<hex of the text bytes>" for a URL, "LINK\t<sheet>" for another
kind, whose text is not compared.
"""
import decimal
import math
import struct
import sys
from datetime import datetime, timedelta

import olefile
import xlrd

BUILTIN_DATES = set(range(14, 18)) | {22} | set(range(27, 37)) | set(range(50, 59))


def number_text(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    s = format(decimal.Decimal(repr(v)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def date_text(v, datemode, builtin):
    if not (-693594 < v < 2958466):
        return number_text(v)
    base = datetime(1904, 1, 1) if datemode == 1 else datetime(1899, 12, 30)
    d = math.trunc(v)
    ms = math.floor((v - d) * 86400000 + 0.5)
    t = base + timedelta(days=d, milliseconds=ms)
    if builtin:
        return "%04d.%02d" % (t.year, t.month)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def record_kinds(path):
    """For each sheet, (row, col) -> (record kind, xf) of the record that set the cell last."""
    ole = olefile.OleFileIO(path)
    name = None
    for entry in ole.listdir():
        if entry == ["Workbook"] or entry == ["Book"]:
            name = entry
    data = ole.openstream(name).read()
    pos, sheets = 0, []
    while pos + 4 <= len(data):
        rid, size = struct.unpack("<HH", data[pos:pos + 4])
        body = data[pos + 4:pos + 4 + size]
        if rid == 0x0085:
            sheets.append(struct.unpack("<I", body[:4])[0])
        if rid == 0x000A:
            break
        pos += 4 + size
    out = []
    for start in sheets:
        # The records of a substream embedded in the sheet (a chart's BOF ... EOF, nested
        # ones counted) are none of its cells.
        cells, pos, depth, first = {}, start, 0, True
        while pos + 4 <= len(data):
            rid, size = struct.unpack("<HH", data[pos:pos + 4])
            body = data[pos + 4:pos + 4 + size]
            pos += 4 + size
            if rid == 0x0809 and not first:
                depth += 1
            first = False
            if rid == 0x000A:
                if depth == 0:
                    break
                depth -= 1
                continue
            if depth > 0 or len(body) < 6:
                continue
            r, c, xf = struct.unpack("<HHH", body[:6])
            if rid in (0x0006, 0x0201, 0x0203, 0x0204, 0x00FD, 0x027E, 0x0205, 0x00D6):
                cells[(r, c)] = (rid, xf)
            elif rid == 0x00BD:
                n = (size - 6) // 6
                for k in range(n):
                    xfk = struct.unpack("<H", body[4 + 6 * k:6 + 6 * k])[0]
                    cells[(r, c + k)] = (rid, xfk)
            elif rid == 0x00BE:
                for k in range((size - 6) // 2):
                    cells[(r, c + k)] = (rid, 0)
        out.append(cells)
    ole.close()
    return out


def biff5_text(book, value):
    """A BIFF5 string as our reader gives it: xlrd decodes a workbook without a CODEPAGE record as
    Latin-1, ours as Windows-1252 (whose undefined bytes stand for themselves, as in ICU)."""
    if book.codepage is not None:
        return value
    out = []
    for ch in value:
        b = ord(ch)
        try:
            out.append(bytes([b]).decode("cp1252") if b < 256 else ch)
        except UnicodeDecodeError:
            out.append(ch)
    return "".join(out)


def emit(kind, sheet, row, col, text=None):
    if text is None:
        print("%s\t%d\t%d\t%d" % (kind, sheet, row, col))
    else:
        print("%s\t%d\t%d\t%d\t%s" % (kind, sheet, row, col, text.hex()))


def main():
    for path in sys.argv[1:]:
        print("FILE\t" + path)
        try:
            book = xlrd.open_workbook(path, formatting_info=True)
        except xlrd.biffh.XLRDError as e:
            print("ENCRYPTED" if "encrypted" in str(e).lower() else "ERROR\t" + str(e))
            continue
        except Exception as e:
            print("ERROR\t" + str(e).replace("\n", " "))
            continue
        biff5 = book.biff_version < 80
        kinds = record_kinds(path)
        for si, sheet in enumerate(book.sheets()):
            for h in sheet.hyperlink_list:
                if h.type == "url":
                    print("LINK\t%d\t%s" % (si, ("%s(%s)" % (h.desc, h.url_or_path)).encode().hex()))
                else:
                    print("LINK\t%d" % si)
            for r in range(sheet.nrows):
                for c in range(sheet.ncols):
                    cell = sheet.cell(r, c)
                    rid, xf = kinds[si].get((r, c), (None, 0))
                    if rid == 0x0006:
                        if cell.ctype == xlrd.XL_CELL_NUMBER:
                            text = number_text(cell.value)
                        elif cell.ctype == xlrd.XL_CELL_TEXT:
                            text = biff5_text(book, cell.value) if biff5 else cell.value
                        elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                            text = "TRUE" if cell.value else "FALSE"
                        else:
                            text = ""
                    elif rid == 0x0205:
                        text = ("TRUE" if cell.value else "FALSE") \
                            if cell.ctype == xlrd.XL_CELL_BOOLEAN else ""
                    elif rid in (0x0204, 0x00FD, 0x00D6):
                        text = biff5_text(book, cell.value) if biff5 else cell.value
                    elif rid == 0x0203:
                        text = number_text(cell.value)
                    elif rid in (0x027E, 0x00BD):
                        fmt = book.xf_list[xf].format_key
                        if fmt < 164:
                            date, builtin = fmt in BUILTIN_DATES, True
                        else:
                            f = book.format_map.get(fmt)
                            date, builtin = (f is not None and f.type == xlrd.formatting.FDT), False
                        text = date_text(cell.value, book.datemode, builtin) if date \
                            else number_text(cell.value)
                    else:
                        text = ""
                    if text:
                        emit("CELL", si, r, c, text if isinstance(text, bytes) else text.encode())


if __name__ == "__main__":
    main()
