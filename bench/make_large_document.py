#!/usr/bin/env python3
"""Writes OUT, a DOCX whose text is about MB megabytes (decimal) of prose in paragraphs of
about 1 KiB, with a sensitive line in every fourth MiB, and prints the text's size in bytes.
The document part is streamed into the zip, so the writer holds one MiB at a time; the
package is small (the text repeats), its worker's text is large.

Usage: make_large_document.py OUT MB SOURCE_TREE
"""
import os
import random
import sys
import zipfile

OUT, MB, SRC = sys.argv[1], float(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(SRC, "scripts", "demo"))
import make_tree  # noqa: E402  (the demo's package parts and sensitive line)

MiB = 1 << 20
rng = random.Random(27)
WORDS = ["report", "quarterly", "客户", "合同", "amount", "北京", "delivery", "项目", "invoice",
         "status", "会议", "summary", "plan", "预算", "review", "team", "data", "记录"]


def paragraph():
    words = []
    size = 0
    while size < 1000:
        w = rng.choice(WORDS)
        words.append(w)
        size += len(w.encode()) + 1
    return " ".join(words)


def block(sensitive):
    """About 1 MiB of text as paragraphs: the XML and the text length it gives."""
    paras = []
    size = 0
    while size < MiB:
        p = paragraph()
        paras.append(p)
        size += len(p.encode()) + 1
    if sensitive:
        paras[len(paras) // 2] = make_tree.LINE
    xml = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paras).encode()
    return xml, sum(len(p.encode()) + 1 for p in paras)


def main():
    part = "word/document.xml"
    plain, plain_len = block(False)
    marked, marked_len = block(True)
    want = int(MB * 1e6)
    text = 0
    with zipfile.ZipFile(OUT, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", make_tree.CT.format(
            part=part,
            type="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"))
        z.writestr("_rels/.rels", make_tree.RELS.format(part=part))
        with z.open(part, "w", force_zip64=True) as f:
            f.write(b'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://'
                    b'schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>')
            i = 0
            while text < want:
                xml, n = (marked, marked_len) if i % 4 == 0 else (plain, plain_len)
                f.write(xml)
                text += n
                i += 1
            f.write(b"</w:body></w:document>")
    print(text)


if __name__ == "__main__":
    main()
