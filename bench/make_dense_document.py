#!/usr/bin/env python3
"""Writes OUT, a DOCX whose text is COUNT times one mainland mobile number, a thousand to a
paragraph, separated by blanks (12 bytes of text a number), and prints the text's size in
bytes: the text that the worker prints for it, without its closing line end. The paragraphs
repeat, so the package stays small (about 500 KB for 20,000,000 numbers) while its text is
large; the document part is streamed into the zip, one paragraph at a time.

Usage: make_dense_document.py OUT COUNT
"""
import sys
import zipfile

OUT, COUNT = sys.argv[1], int(sys.argv[2])
PER_PARAGRAPH = 1000
NUMBER = "13800138000"

CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
      'package/2006/content-types"><Default Extension="rels" ContentType="application/'
      'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType='
      '"application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
      'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats'
        '.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
        'openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/'
        'document.xml"/></Relationships>')


def paragraph(count):
    """The XML of one paragraph of `count` numbers, and its text length (the numbers, their
    blanks and the paragraph's line end)."""
    numbers = " ".join([NUMBER] * count)
    return f"<w:p><w:r><w:t>{numbers}</w:t></w:r></w:p>".encode(), len(numbers) + 1


def main():
    full, full_len = paragraph(PER_PARAGRAPH)
    text = 0
    with zipfile.ZipFile(OUT, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", RELS)
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(b'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://'
                    b'schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>')
            left = COUNT
            while left > 0:
                xml, n = (full, full_len) if left >= PER_PARAGRAPH else paragraph(left)
                f.write(xml)
                text += n
                left -= min(left, PER_PARAGRAPH)
            f.write(b"</w:body></w:document>")
    print(text)


if __name__ == "__main__":
    main()
