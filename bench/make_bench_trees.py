#!/usr/bin/env python3
"""Writes the scan benchmark's trees below OUT, scaled by SCALE (1 is the full size):
  text/  10,000 small text files (1 to 4 KiB), one in ten with a sensitive line
  docs/  200 PDFs and 200 DOCX documents of a few dozen lines, one in four sensitive
  big/   one text of 1 GiB with a sensitive line in every fourth MiB
  zip/   one zip of about 100 MiB of documents (deflated texts of 1 MiB, every eighth member
         a stored DOCX)
The documents come from the demo's makers (scripts/demo/make_tree.py), the text from a fixed
random word list, so every run writes the same trees.

Usage: make_bench_trees.py OUT SCALE SOURCE_TREE [text|archive]
With "text", only the small text files are written; with "archive", the small text files and
the big text.
"""
import io
import os
import random
import sys
import zipfile

OUT, SCALE, SRC = sys.argv[1], float(sys.argv[2]), sys.argv[3]
TEXT_ONLY = sys.argv[4:] == ["text"]
ARCHIVE_ONLY = sys.argv[4:] == ["archive"]
sys.path.insert(0, os.path.join(SRC, "scripts", "demo"))
import make_tree  # noqa: E402  (the demo's document makers)

MiB = 1 << 20
rng = random.Random(22)
WORDS = ["report", "quarterly", "客户", "合同", "amount", "北京", "delivery", "项目", "invoice",
         "status", "会议", "summary", "plan", "预算", "review", "team", "data", "记录", "order",
         "notes", "办公", "schedule", "total", "部门"]
SENSITIVE = make_tree.LINE  # ID card, bank card, phone and both keywords
ASCII_SENSITIVE = (f"ID {make_tree.ID} card {make_tree.CARD} phone {make_tree.PHONE} "
                   "confidential")


def words(n, ascii_only=False):
    pool = [w for w in WORDS if w.isascii()] if ascii_only else WORDS
    return " ".join(rng.choice(pool) for _ in range(n))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def text_file(size, sensitive):
    lines = []
    total = 0
    while total < size:
        line = words(rng.randint(6, 14))
        lines.append(line)
        total += len(line.encode()) + 1
    if sensitive:
        lines.insert(rng.randrange(len(lines)), SENSITIVE)
    return "\n".join(lines) + "\n"


def main():
    n_text = max(1, round(10000 * SCALE))
    for i in range(n_text):
        write(os.path.join(OUT, "text", f"d{i // 500:02d}", f"note{i:05d}.txt"),
              text_file(rng.randint(1024, 4096), i % 10 == 0))
    if TEXT_ONLY:
        return

    n_docs = 0 if ARCHIVE_ONLY else max(1, round(200 * SCALE))
    for i in range(n_docs):
        lines = [words(8, ascii_only=True) for _ in range(40)]
        if i % 4 == 0:
            lines[17] = ASCII_SENSITIVE
        write(os.path.join(OUT, "docs", f"report{i:03d}.pdf"), make_tree.pdf(lines))
        paras = [words(12) for _ in range(40)]
        if i % 4 == 0:
            paras[23] = SENSITIVE
        write(os.path.join(OUT, "docs", f"memo{i:03d}.docx"),
              make_tree.docx("</w:t></w:r></w:p><w:p><w:r><w:t>".join(paras)))

    # One block of 1 MiB of text, and the same block with a sensitive line in its middle.
    plain = text_file(MiB, False).encode()[:MiB - 1] + b"\n"
    half = plain[:MiB // 2]
    half = half[:half.rfind(b"\n") + 1]
    marked = half + (SENSITIVE + "\n").encode() + plain[len(half):]
    big_mib = max(1, round(1024 * SCALE))
    os.makedirs(os.path.join(OUT, "big"), exist_ok=True)
    with open(os.path.join(OUT, "big", "archive-export.txt"), "wb") as f:
        for i in range(big_mib):
            f.write(marked if i % 4 == 0 else plain)
    if ARCHIVE_ONLY:
        return

    target = max(1, round(100 * SCALE)) * MiB
    path = os.path.join(OUT, "zip", "documents.zip")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        i = 0
        while os.path.getsize(path) < target:
            if i % 8 != 7:
                z.writestr(f"texts/part{i:04d}.txt", text_file(MiB, i % 8 == 0),
                           zipfile.ZIP_DEFLATED)
            else:
                paras = [words(12) for _ in range(2000)]
                if i % 16 == 7:
                    paras[1000] = SENSITIVE
                z.writestr(f"memos/memo{i:04d}.docx",
                           make_tree.docx("</w:t></w:r></w:p><w:p><w:r><w:t>".join(paras)),
                           zipfile.ZIP_STORED)
            i += 1
            z.fp.flush()


if __name__ == "__main__":
    main()
