#!/usr/bin/env python3
"""A second reader of office packages, for differential tests: prints the text of a DOCX
(w:t runs), XLSX (cell values in workbook order), PPTX (character data of each slide) or ODT
(paragraphs and headings) using only zipfile and ElementTree.

Usage: ooxml_peer.py OUTDIR KIND FILE [KIND FILE ...]: writes the text of the n-th FILE
(counting from 0) to OUTDIR/n.txt; a package that cannot be read gets no file."""
import posixpath
import re
import sys
import xml.etree.ElementTree as ET
import zipfile


def local(tag):
    return tag.rsplit("}", 1)[-1]


def rels(z, part):
    d, n = posixpath.split(part)
    name = posixpath.join(d, "_rels", n + ".rels")
    out = {}
    if name in z.namelist():
        for r in ET.fromstring(z.read(name)):
            t = r.get("Target", "")
            full = t.lstrip("/") if t.startswith("/") else posixpath.normpath(posixpath.join(d, t))
            out[r.get("Id")] = (r.get("Type", ""), full)
    return out


def main_part(z, fallback):
    for typ, target in rels(z, "").values():
        if typ.endswith("/officeDocument") and target in z.namelist():
            return target
    return fallback


def once(e):
    """Yields e and its descendants, leaving out every branch of an mc:AlternateContent after
    its first (the same content stored again for another renderer)."""
    yield e
    taken = False
    for c in e:
        if local(e.tag) == "AlternateContent" and local(c.tag) in ("Choice", "Fallback"):
            if taken:
                continue
            taken = True
        yield from once(c)


def docx(z):
    root = ET.fromstring(z.read(main_part(z, "word/document.xml")))
    return "".join(e.text or "" for e in once(root) if local(e.tag) == "t")


def xlsx(z):
    wb = main_part(z, "xl/workbook.xml")
    r = rels(z, wb)
    shared = []
    for typ, target in r.values():
        if typ.endswith("/sharedStrings") and target in z.namelist():
            for si in ET.fromstring(z.read(target)):
                parts = []

                def walk(e, ph):
                    ph = ph or local(e.tag) == "rPh"
                    if local(e.tag) == "t" and not ph:
                        parts.append(e.text or "")
                    for c in e:
                        walk(c, ph)
                walk(si, False)
                shared.append("".join(parts))
    out = []
    for sheet in ET.fromstring(z.read(wb)).iter():
        if local(sheet.tag) != "sheet":
            continue
        rid = next((v for k, v in sheet.attrib.items() if local(k) == "id"), None)
        if rid not in r or r[rid][1] not in z.namelist():
            continue
        for c in ET.fromstring(z.read(r[rid][1])).iter():
            if local(c.tag) != "c":
                continue
            t = c.get("t", "")
            v = next((e.text or "" for e in c if local(e.tag) == "v"), "")
            if t == "s":
                if v.isdigit() and int(v) < len(shared):
                    out.append(shared[int(v)])
            elif t == "inlineStr":
                out.append("".join(e.text or "" for e in c.iter() if local(e.tag) == "t"))
            else:
                out.append(v)
    return "".join(out)


def pptx(z):
    def number(n):
        m = re.search(r"slide(\d+)", n[n.rfind("slide"):])
        return (int(m.group(1)) if m else 0, n)
    names = sorted({n for n in z.namelist() if "ppt/slides/slide" in n}, key=number)
    out = []
    for n in names:
        for e in once(ET.fromstring(z.read(n))):
            out.append((e.text or "") + "".join(c.tail or "" for c in e))
    return "".join(out)


def odt(z):
    root = ET.fromstring(z.read("content.xml"))
    out = []

    def walk(e, inside):
        is_para = local(e.tag) in ("p", "h")
        if is_para and not inside:
            out.append("".join(e.itertext()))
            return
        for c in e:
            walk(c, inside or is_para)
    walk(root, False)
    return "".join(out)


out_dir = sys.argv[1]
args = sys.argv[2:]
for n in range(len(args) // 2):
    kind, path = args[2 * n], args[2 * n + 1]
    try:
        with zipfile.ZipFile(path) as z:
            text = {"docx": docx, "xlsx": xlsx, "pptx": pptx, "odt": odt}[kind](z)
    except Exception:  # noqa: BLE001 - any failure means "no peer text"
        continue
    with open("%s/%d.txt" % (out_dir, n), "w", encoding="utf-8") as f:
        f.write(text)
