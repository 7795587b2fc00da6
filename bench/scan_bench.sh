#!/usr/bin/env bash
# The scan benchmark: the installed engine over generated trees (10,000 small text files; 200
# PDFs and 200 DOCX; one 1 GiB text; a 100 MiB zip of documents), side by side with ripgrep
# searching the same keywords and identifier patterns (pdftotext or unzip in front of it for
# the documents), in one run. Prints files/s, MB/s, processor time and peak memory of each.
#
# The engine pauses 100 ms after every file by design; the rows "engine less pauses" take out
# that pause as it adds up on the critical path (one pause per batch of concurrent files), and
# "pipeline ms/file" is the mean of the per-file times that the engine logs (identification,
# extraction, detection and responses, without the pause).
#
# Environment:
#   SARVO_BENCH_SCALE      size of the trees, 1 = full (default); 0.1 makes a quick run
#   SARVO_BENCH_BUILD      build directory to install from (default build)
#   SARVO_BENCH_BATCHSIZE  the engine's -batchsize, concurrent files per processor (default 1)
#   SARVO_BENCH_KEEP       a directory to keep the trees in between runs (default: temporary)
#   SARVO_BENCH_ONLY       "incident_rows": only the incident-row rows (disk next to tmpfs);
#                          "small_file_row": only the small-text tree and its per-file row;
#                          "archive_rows": only the small-text and big-text trees and the
#                          archive rows
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
scale=${SARVO_BENCH_SCALE:-1}
build=${SARVO_BENCH_BUILD:-build}
batchsize=${SARVO_BENCH_BATCHSIZE:-1}
for tool in rg pdftotext unzip dbus-daemon sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake --build "$build" -j "$(nproc)" --target sarvo-control-discovery sarvo-tasktransfer >/dev/null
# shellcheck source=../scripts/demo/install_root.sh
. "$src/scripts/demo/install_root.sh"
make_work_dir sarvo-bench

root=$work/root
make_install_root "$build" "$root"
drop_size_exception_and_notice "$root"
# A private system bus with the scan-control service, which the engine calls for every file.
start_private_bus
start_scan_control

# incident_rows: rows per second for one match-dense text file (20,000 keyword matches, so
# 20,000 incident rows written in the file's one transaction), with the databases on disk
# (under /tmp) and on a tmpfs (/dev/shm), interleaved over three rounds (median). "engine
# write" is the commit that the engine logs for the file; "engine run" is the whole run
# (start-up, scan, pause). The peer is sqlite3 inserting the same 20,000 rows in one
# transaction into the same kind of database, and, for scale, 1,000 rows one transaction
# each, as every row was written before.
incident_rows() {
  local dense=$work/dense shm_root
  mkdir -p "$dense"
  awk 'BEGIN { for (i = 0; i < 20000; i++) printf "line %d confidential\n", i }' >"$dense/matches.txt"
  shm_root=$(mktemp -d /dev/shm/sarvo-bench.XXXXXX)
  make_install_root "$build" "$shm_root/root"
  drop_size_exception_and_notice "$shm_root/root"
  local -A write_s run_s peer_s auto_s
  local round place r
  awk 'BEGIN { for (i = 0; i < 20000; i++)
    printf "INSERT INTO dlp_sensitive_incident_v2(task_id, policy_id, rule_id, rule_type, filepath, matchedtime, matchedsensitive, matchedsensitivectx) VALUES(1, 1, 1, 1, '\''/f'\'', '\''t'\'', '\''confidential'\'', '\''line %d confidential'\'');\n", i }' \
    >"$work/rows.sql"
  { echo 'BEGIN;'; cat "$work/rows.sql"; echo 'COMMIT;'; } >"$work/rows_one_tx.sql"
  head -1000 "$work/rows.sql" >"$work/rows_each_tx.sql"
  for round in 1 2 3; do
    for place in disk tmpfs; do
      r=$root
      [ "$place" = tmpfs ] && r=$shm_root/root
      sqlite3 "$r/db/sarvo.incident.db" "DELETE FROM dlp_sensitive_incident_v2"
      sqlite3 "$r/db/sarvo.scantask.db" "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"
      rm -f "$r"/log/*
      /usr/bin/time -f '%e' -o "$work/rows.time" env -u DEBUG -u ENABLE_PPROF \
        SARVO_CONTROL_DISCOVERY_ROOT="$r" LOGLEVEL=info ENABLE_PERFORMANCE_FIRST=1 \
        "$r/bin/sarvo-control-discovery" -path "$dense" -policy_ids 1 -tasktype 3 \
        </dev/null >"$work/rows.out" 2>&1 || { tail -20 "$work/rows.out"; exit 1; }
      grep -q 'All tasks are completed.' "$work/rows.out" || { tail -20 "$work/rows.out"; exit 1; }
      [ "$(sqlite3 "$r/db/sarvo.incident.db" 'SELECT COUNT(*) FROM dlp_sensitive_incident_v2')" = 20000 ] ||
        { echo "incident rows: not 20000 in $place" >&2; exit 1; }
      write_s[$place]+="$( (grep -ao '事件数据写入完成，行数: 20000 耗时: [0-9.]*[mµn]*s' "$r"/log/* || true) | awk '
        { v = $NF; u = v; sub(/[0-9.]+/, "", u); sub(/[^0-9.]+$/, "", v)
          print (u == "s" ? v : u == "ms" ? v / 1e3 : u == "µs" ? v / 1e6 : v / 1e9) }') "
      run_s[$place]+="$(cat "$work/rows.time") "
      sqlite3 "$r/db/sarvo.incident.db" "DELETE FROM dlp_sensitive_incident_v2"
      /usr/bin/time -f '%e' -o "$work/peer.time" sqlite3 "$r/db/sarvo.incident.db" \
        <"$work/rows_one_tx.sql" >/dev/null
      peer_s[$place]+="$(cat "$work/peer.time") "
      sqlite3 "$r/db/sarvo.incident.db" "DELETE FROM dlp_sensitive_incident_v2"
      /usr/bin/time -f '%e' -o "$work/peer.time" sqlite3 "$r/db/sarvo.incident.db" \
        <"$work/rows_each_tx.sql" >/dev/null
      auto_s[$place]+="$(cat "$work/peer.time") "
    done
  done
  rm -rf "$shm_root"
  median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  printf '\n%-15s %-34s %8s %8s %12s\n' rows tool rows place_s rows/s
  local tool rows
  for place in disk tmpfs; do
    for tool in "engine write" "engine run" "sqlite3, one transaction" "sqlite3, a transaction a row"; do
      case $tool in
        "engine write") v=$(median "${write_s[$place]}"); rows=20000 ;;
        "engine run") v=$(median "${run_s[$place]}"); rows=20000 ;;
        "sqlite3, one transaction") v=$(median "${peer_s[$place]}"); rows=20000 ;;
        *) v=$(median "${auto_s[$place]}"); rows=1000 ;;
      esac
      awk -v p="$place" -v t="$tool" -v n="$rows" -v s="$v" \
        'BEGIN { printf "%-15s %-34s %8d %8.3f %12.0f\n", "dense " p, t, n, s, (s > 0 ? n / s : 0) }'
    done
  done
  awk -v d="$(median "${write_s[disk]}")" -v t="$(median "${write_s[tmpfs]}")" \
    -v rd="$(median "${run_s[disk]}")" -v rt="$(median "${run_s[tmpfs]}")" \
    'BEGIN { printf "%-15s engine on disk / on tmpfs: write %.2f x, run %.2f x (target <= 1.5 x)\n",
             "dense", (t > 0 ? d / t : 0), (rt > 0 ? rd / rt : 0) }'
}
if [ "${SARVO_BENCH_ONLY:-}" = incident_rows ]; then
  incident_rows
  exit 0
fi

trees=${SARVO_BENCH_KEEP:-$work/trees}
if [ "${SARVO_BENCH_ONLY:-}" = small_file_row ]; then
  # The small files alone: the other trees take long to write and are not scanned.
  if [ ! -e "$trees/.done-$scale" ] && [ ! -e "$trees/.done-text-$scale" ]; then
    echo "Writing the small-text tree (scale $scale) into $trees ..." >&2
    rm -rf "$trees"
    mkdir -p "$trees"
    python3 bench/make_bench_trees.py "$trees" "$scale" "$src" text
    touch "$trees/.done-text-$scale"
  fi
elif [ "${SARVO_BENCH_ONLY:-}" = archive_rows ]; then
  if [ ! -e "$trees/.done-$scale" ] && [ ! -e "$trees/.done-archive-$scale" ]; then
    echo "Writing the text trees (scale $scale) into $trees ..." >&2
    rm -rf "$trees"
    mkdir -p "$trees"
    python3 bench/make_bench_trees.py "$trees" "$scale" "$src" archive
    touch "$trees/.done-archive-$scale"
  fi
elif [ ! -e "$trees/.done-$scale" ]; then
  echo "Writing the trees (scale $scale) into $trees ..." >&2
  rm -rf "$trees"
  mkdir -p "$trees"
  python3 bench/make_bench_trees.py "$trees" "$scale" "$src"
  touch "$trees/.done-$scale"
fi

cpus=$(nproc)
workers=$(awk -v c="$cpus" -v b="$batchsize" 'BEGIN { w = int(c * b); print (w < 1 ? 1 : w) }')
patterns=(-e '机密' -e 'confidential' -e '(?:^|[^0-9])1[3-9][0-9]{9}(?:[^0-9]|$)'
          -e '\b\d{17}[\dXx]\b' -e '\b\d{16,19}\b')
export SARVO_CONTROL_DISCOVERY_ROOT=$root ENABLE_PERFORMANCE_FIRST=1 LOGLEVEL=info
unset DEBUG ENABLE_PPROF

printf '%-15s %-22s %7s %9s %8s %9s %8s %8s %9s\n' tree tool files MB wall_s files/s MB/s cpu_s peak_MiB
# row TREE TOOL FILES BYTES TIMEFILE [PAUSE_S]: one line of figures from a /usr/bin/time record
# ("%e %U %S %M"); PAUSE_S is taken off the wall time.
row() {
  awk -v t="$1" -v tool="$2" -v n="$3" -v b="$4" -v p="${6:-0}" '
    { wall = $1 - p; mb = b / 1e6
      printf "%-15s %-22s %7d %9.1f %8.2f %9.1f %8.1f %8.2f %9.1f\n",
             t, tool, n, mb, wall, n / wall, mb / wall, $2 + $3, $4 / 1024 }' "$5"
}

# bench NAME DIR PEER_LABEL PEER_COMMAND: scans DIR with the engine, then runs the peer in it.
bench() {
  local name=$1 dir=$2 label=$3 peer=$4
  local files bytes
  files=$(find "$dir" -type f | wc -l)
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  rm -f "$root"/log/*
  /usr/bin/time -f '%e %U %S %M' -o "$work/engine.time" \
    "$root/bin/sarvo-control-discovery" -path "$dir" -policy_ids 1 -tasktype 3 \
    -batchsize "$batchsize" </dev/null >"$work/engine.out" 2>&1 ||
    { tail -20 "$work/engine.out"; exit 1; }
  grep -q 'All tasks are completed.' "$work/engine.out" || { tail -20 "$work/engine.out"; exit 1; }
  local pause
  pause=$(awk -v n="$files" -v w="$workers" 'BEGIN { printf "%.3f", int((n + w - 1) / w) * 0.1 }')
  row "$name" engine "$files" "$bytes" "$work/engine.time"
  row "$name" "engine less pauses" "$files" "$bytes" "$work/engine.time" "$pause"
  local per_file found
  per_file=$(grep -ao '提取文本内容完成，耗时: [0-9.]*[mµn]*s' "$root"/log/* | awk '
    { v = $NF; u = v; sub(/[0-9.]+/, "", u); sub(/[^0-9.]+$/, "", v)
      s += (u == "s" ? v * 1000 : u == "ms" ? v : u == "µs" ? v / 1000 : v / 1e6); n++ }
    END { if (n) printf "%.1f", s / n; else print "-" }')
  found=$(sqlite3 "$root/db/sarvo.incident.db" \
    "SELECT COUNT(DISTINCT filepath) FROM dlp_sensitive_incident_v2 WHERE filepath LIKE '$dir/%'")
  printf '%-15s %-22s pipeline %s ms/file over %d workers; files with incidents: %s\n' \
    "$name" "" "$per_file" "$workers" "$found"
  find "$dir" -name '*.zip' -print0 | xargs -0 -r -n 1 unzip -l | awk -v t="$name" '
    END { printf "%-15s %-22s zip expands to %.1f MB in %d members\n", t, "", $1 / 1e6, $2 }'
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/peer.time" bash -c "$peer" \
    >"$work/peer.out" 2>/dev/null) || true
  row "$name" "$label" "$files" "$bytes" "$work/peer.time"
  printf '%-15s %-22s output: %s lines (rg -c: one per matching file or stream)\n' "$name" "" \
    "$(wc -l <"$work/peer.out")"
}

# load: the machine's load averages, printed with each figure of the rows below.
load() { awk '{ printf "load %s %s %s", $1, $2, $3 }' /proc/loadavg; }

# small_file_row DIR: processor time per small file and files per second beyond the designed
# pause, from the engine's and the peer's records of the run over DIR that bench just made.
# The engine's fixed cost (start-up, policies, the detectors' compilation) is measured on a
# tree of one file of DIR and taken off.
small_file_row() {
  local dir=$1 files one=$work/one-file
  files=$(find "$dir" -type f | wc -l)
  cp "$work/engine.time" "$work/small.time"
  cp "$work/peer.time" "$work/small-peer.time"
  rm -rf "$one" && mkdir -p "$one"
  cp "$(find "$dir" -type f | head -1)" "$one/"
  /usr/bin/time -f '%e %U %S %M' -o "$work/one.time" \
    "$root/bin/sarvo-control-discovery" -path "$one" -policy_ids 1 -tasktype 3 \
    -batchsize "$batchsize" </dev/null >"$work/one.out" 2>&1 || { tail -20 "$work/one.out"; exit 1; }
  local pause
  pause=$(awk -v n="$files" -v w="$workers" 'BEGIN { printf "%.3f", int((n + w - 1) / w) * 0.1 }')
  paste "$work/small.time" "$work/one.time" "$work/small-peer.time" | awk -v n="$files" \
    -v p="$pause" -v load="$(load)" '
    { cpu = ($2 + $3 - $6 - $7) / (n - 1) * 1e6; rate = (n - 1) / ($1 - $5 - p + 0.1)
      peer_cpu = ($10 + $11) / n * 1e6; peer_rate = n / $9
      printf "%-15s %-22s %.0f us CPU/file (target <= 150), %.0f files/s beyond the pause; " \
             "rg %.0f us CPU/file, %.0f files/s (%s)\n", "small files", "engine", cpu, rate,
             peer_cpu, peer_rate, load }'
}

rgp=$(printf "%q " "${patterns[@]}")
# The policy's literal keywords, for the peers of the archive rows: ripgrep on its fast path.
printf '%s\n' '机密' 'confidential' >"$work/keywords.txt"

# sampled_engine DIR: runs the engine over DIR as bench does, sampling its own peak memory
# (VmHWM; its workers are other processes) while it runs; sets `hwm` (KiB).
sampled_engine() {
  local dir=$1 out=$work/sampled.out
  rm -f "$root"/log/*
  /usr/bin/time -f '%e %U %S %M' -o "$work/sampled.time" \
    "$root/bin/sarvo-control-discovery" -path "$dir" -policy_ids 1 -tasktype 3 \
    -batchsize "$batchsize" </dev/null >"$out" 2>&1 &
  local timer=$! engine="" v
  hwm=0
  while kill -0 "$timer" 2>/dev/null; do
    [ -n "$engine" ] || engine=$(pgrep -P "$timer" | head -1)
    if [ -n "$engine" ]; then
      v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$engine/status" 2>/dev/null || true)
      [ -n "$v" ] && hwm=$v
    fi
    sleep 0.05
  done
  wait "$timer" || { tail -20 "$out"; exit 1; }
  grep -q 'All tasks are completed.' "$out" || { tail -20 "$out"; exit 1; }
}

# archive_rows: the archive walks next to their peers on the same data: the small text files as
# one tar (GNU tar in front of ripgrep), and 256 MiB + 9600 bytes of the big text as one
# single-file gzip (zcat in front of ripgrep), whose peak memory holds the text once (the
# engine's own peak, sampled, next to its bound). The peers search the policy's literal
# keywords (rg -F): the walks, not ripgrep's regular expressions, are what these rows compare.
# The walks alone, against the tools' extraction to /dev/null, are compared in
# compressextractor_benchmark.
archive_rows() {
  local dir=$work/archives text=$(((256 << 20) + 9600))
  mkdir -p "$dir/tar" "$dir/gz"
  tar -cf "$dir/tar/notes.tar" -C "$trees/text" .
  head -c "$text" "$trees/big/archive-export.txt" | gzip -1 >"$dir/gz/export.txt.gz"
  local kw=$work/keywords.txt
  bench "tar" "$dir/tar" "tar -xO | rg -F" "tar -xOf notes.tar | rg -a -c -F -f $kw"
  bench "gzip 256 MiB" "$dir/gz" "zcat | rg -F" "zcat export.txt.gz | rg -a -c -F -f $kw"
  sampled_engine "$dir/gz"
  awk -v t="$text" -v h="$hwm" -v load="$(load)" 'BEGIN {
    mib = 1048576; target = 1.25 * t / mib + 64
    printf "%-15s %-22s text %.1f MiB: engine own peak %.0f MiB = %.2f x the text (target <= " \
           "%.0f MiB) (%s)\n", "gzip 256 MiB", "engine", t / mib, h / 1024, h * 1024 / t, target,
           load }'
}
if [ "${SARVO_BENCH_ONLY:-}" = archive_rows ]; then
  archive_rows
  echo "scale $scale, $cpus processors, -batchsize $batchsize ($workers concurrent files)," \
    "multiprocess mode on, ENABLE_PERFORMANCE_FIRST=1"
  exit 0
fi

bench "text" "$trees/text" rg "rg -c --no-ignore --hidden $rgp ."
small_file_row "$trees/text"
if [ "${SARVO_BENCH_ONLY:-}" = small_file_row ]; then
  echo "scale $scale, $cpus processors, -batchsize $batchsize ($workers concurrent files)," \
    "multiprocess mode on, ENABLE_PERFORMANCE_FIRST=1"
  exit 0
fi
bench "docs" "$trees/docs" "pdftotext|unzip -p | rg" \
  "find . -name '*.pdf' -print0 | xargs -0 -n 1 -P $cpus sh -c 'pdftotext -q \"\$1\" - | rg -c $rgp || true' _;
   find . -name '*.docx' -print0 | xargs -0 -n 1 -P $cpus sh -c 'unzip -p \"\$1\" word/document.xml | rg -c $rgp || true' _"
bench "1 GiB text" "$trees/big" rg "rg -c --no-ignore $rgp ."
bench "zip" "$trees/zip" "unzip -p | rg" "unzip -p documents.zip | rg -a -c $rgp"
# large_document_row: the engine's own peak memory (VmHWM, sampled while it runs; its workers
# are other processes) for one DOCX whose worker returns SARVO_BENCH_LARGE_MB (default 440)
# megabytes of text, next to the peak of the engine and worker together and of unzip | rg.
large_document_row() {
  local dir=$work/large mb=${SARVO_BENCH_LARGE_MB:-440} text
  rm -rf "$dir" && mkdir -p "$dir"
  text=$(python3 bench/make_large_document.py "$dir/large-export.docx" "$mb" "$src")
  sampled_engine "$dir"
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/large-peer.time" bash -c \
    "unzip -p large-export.docx word/document.xml | rg -c $rgp" >/dev/null 2>&1) || true
  paste "$work/sampled.time" "$work/large-peer.time" | awk -v t="$text" -v h="$hwm" \
    -v load="$(load)" '
    { mib = 1048576; target = 1.25 * t / mib + 64
      printf "%-15s %-22s text %.0f MB: engine peak %.0f MiB = %.2f x the text (target <= %.0f " \
             "MiB); engine and worker %.0f MiB; unzip|rg %.0f MiB; %.1f s (%s)\n",
             "large document", "engine", t / 1e6, h / 1024, h * 1024 / t, target, $4 / 1024,
             $8 / 1024, $1, load }'
}

# worker_startup_row: the worker's cost per small PPT next to catppt (bench/worker_startup.py).
worker_startup_row() {
  command -v catppt >/dev/null || { echo "worker start-up: no catppt (scripts/install-deps.sh)"; return; }
  local ppts=() f
  for f in "$src/../shared/corpus/ppt/testPPT.ppt" "$src/../shared/corpus/ppt/54880_chinese.ppt" \
           "$src/office-parse/ppt-parse/testdata/lo_slides.ppt"; do
    [ -f "$f" ] && ppts+=("$f")
  done
  echo "worker start-up per document ($(load)):"
  python3 bench/worker_startup.py "$root/bin/sarvo-tasktransfer" \
    "$root/sock/document-ipc.sock" "${ppts[@]}"
}

archive_rows
incident_rows
large_document_row
worker_startup_row
echo "scale $scale, $cpus processors, -batchsize $batchsize ($workers concurrent files)," \
  "multiprocess mode on, ENABLE_PERFORMANCE_FIRST=1"
