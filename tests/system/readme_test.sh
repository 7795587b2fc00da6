#!/usr/bin/env bash
# Follows the README's deployment steps literally: runs every `sh` block of its "Deploy" section
# in order from a clone's top directory (install root, databases from the schema, the demo
# policy, a scan, the incident query, the log check), with /opt/sarvo-control-discovery and
# /srv/files moved to temporary directories and a private system bus in place of the host's.
# Then checks that the scan of a tree of our own gave its incident rows, and the modes of the
# install root.
#
# Usage: readme_test.sh SOURCE_TREE BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

# shellcheck source=../../scripts/demo/install_root.sh
. "$src/scripts/demo/install_root.sh"
make_work_dir sarvo-readme
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

root=$work/root
tree=$work/files

# The README's steps, with the two host paths moved.
python3 - "$src/README.md" >"$work/steps.sh" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("\n## Deploy\n"):]
section = section[:section.find("\n## ", 1)]
blocks = re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)
if len(blocks) < 4:
    sys.exit(f"only {len(blocks)} sh blocks in the Deploy section")
print("\n".join(blocks))
PY
sed -i -e "s|/opt/sarvo-control-discovery|$root|g" -e "s|/srv/files|$tree|g" "$work/steps.sh"

# A clone's top directory: the build directory and the sources the steps read.
mkdir "$work/clone"
ln -s "$build" "$work/clone/build"
ln -s "$src/policy-scheduling-engine" "$work/clone/policy-scheduling-engine"

# A tree of our own: an identity-card number and a keyword in a text file, a card number in a
# zip member, and what must not be reported: a file under .cache, a number whose check fails.
mkdir -p "$tree/客户" "$tree/.cache"
printf '客户 张三 身份证号码 110101199003077774 机密\n' >"$tree/客户/名单.txt"
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("cards.txt", "card 6222020200112233446\n")' "$tree/cards.zip"
printf '身份证号码 110101199003077774\n' >"$tree/.cache/kept.txt"
printf '身份证号码 110101199003077770\n' >"$tree/wrong.txt"

# shellcheck source=../../scripts/demo/install_root.sh
. "$src/scripts/demo/install_root.sh"
start_private_bus
export SARVO_CONTROL_DISCOVERY_ROOT=$root

(cd "$work/clone" && bash -eo pipefail "$work/steps.sh") >"$work/steps.out" 2>&1 || {
  cat "$work/steps.out"
  fail "the README's steps ended with status $?"
}
cat "$work/steps.out"

grep -qx 'All tasks are completed.' "$work/steps.out" || fail "the scan did not complete"
want=(
  "$tree/cards.zip|3|2|6222******3446"
  "$tree/客户/名单.txt|1|1|机密"
  "$tree/客户/名单.txt|3|1|110101******7774"
)
for row in "${want[@]}"; do
  grep -qF "|$row" "$work/steps.out" || fail "no incident row $row in the query's output"
done
if grep -qE "\.cache/|wrong\.txt" "$work/steps.out"; then fail "a row for a file left out"; fi
[ "$(stat -c %a "$root")" = 700 ] || fail "install root mode $(stat -c %a "$root")"
for f in "$root"/db/*.db; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f mode $(stat -c %a "$f")"
done
for d in db log sock; do
  [ "$(stat -c %a "$root/$d")" = 700 ] || fail "$d mode $(stat -c %a "$root/$d")"
done
ls "$root"/log/sarvo-control-discovery.*.log >/dev/null || fail "no log file"
echo "README steps: passed"
