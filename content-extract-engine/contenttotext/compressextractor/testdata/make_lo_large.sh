#!/bin/sh
# Writes lo_large.xls, a workbook that LibreOffice Calc makes from a generated table: about
# 88 KiB, its compound-file directory in its last sectors (as LibreOffice writes it), far past
# the first reads of an archive member. Run once by hand (needs libreoffice-calc); the
# workbook is kept beside this script.
set -e
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/lo_large.csv" <<'PY'
import sys
rows = ["序号,姓名,身份证号码,备注"]
for i in range(1, 701):
    rows.append(f"{i},客户{i:04d},11010119900307{i % 10000:04d},large workbook row {i}")
rows.append("701,张三,110101199003077777,xls member needle")
open(sys.argv[1], "w", encoding="utf-8").write("\n".join(rows) + "\n")
PY
HOME="$work" soffice --headless --infilter="CSV:44,34,76" --convert-to xls:"MS Excel 97" \
  --outdir "$out" "$work/lo_large.csv"
