#!/usr/bin/env bash
# The memory of a dense document read by the worker: a DOCX of N copies of a mobile number
# (bench/make_dense_document.py; 12 bytes of text each), scanned by the installed engine with
# the demo policy in multiprocess mode. Prints, each next to its bound:
#   worker    the worker's peak over the file (its own run, from wait4); bound: the text's
#             size + 64 MiB.
#   searched  the engine's own peak (VmHWM; its worker is another process) up to the end of
#             the text's search, taken when the engine logs that the search is done: the text
#             received and searched; bound: the engine's base + 474 MiB, where the base is its
#             peak over the same document with 1,000 numbers.
#   engine    the engine's own peak over the whole run (the responses and the file's rows
#             included); the same bound.
#
# Environment:
#   SARVO_BENCH_NUMBERS  the counts of numbers, blank-separated (default "20000000 40000000",
#                        about a minute in all)
#   SARVO_BENCH_BUILD    build directory to install from (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${SARVO_BENCH_BUILD:-build}
counts=${SARVO_BENCH_NUMBERS:-20000000 40000000}
for tool in dbus-daemon sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake --build "$build" -j 4 --target sarvo-control-discovery sarvo-tasktransfer >/dev/null
# shellcheck source=../scripts/demo/install_root.sh
. "$src/scripts/demo/install_root.sh"
make_work_dir sarvo-dense-bench

root=$work/root
make_install_root "$build" "$root"
drop_size_exception_and_notice "$root"
# A private system bus with the scan-control service, which the engine calls for every file.
start_private_bus
start_scan_control

export SARVO_CONTROL_DISCOVERY_ROOT=$root USE_MULTIPROCESS_MODE=1 LOGLEVEL=info
unset DEBUG ENABLE_PPROF

# engine_peak DIR: runs the engine over DIR, sampling its own peak memory (VmHWM) while it
# runs; prints the peak up to the line that ends the text's search and the whole run's peak,
# in KiB. The high-water mark only grows, so the last sample holds the peak.
engine_peak() {
  local dir=$1 out=$work/engine.out
  rm -f "$root"/log/*
  sqlite3 "$root/db/sarvo.scantask.db" "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"
  /usr/bin/time -f '%e %M' -o "$work/engine.time" \
    "$root/bin/sarvo-control-discovery" -path "$dir" -policy_ids 1 -tasktype 3 \
    </dev/null >"$out" 2>&1 &
  local timer=$! engine="" v hwm=0 searched=""
  while kill -0 "$timer" 2>/dev/null; do
    [ -n "$engine" ] || engine=$(pgrep -P "$timer" | head -1 || true)
    if [ -n "$engine" ]; then
      v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$engine/status" 2>/dev/null || true)
      [ -n "$v" ] && hwm=$v
      # The line comes before the rows' values are logged: the log is still short here.
      if [ -z "$searched" ] && grep -q -m 1 '检测文本中敏感数据完成' "$root"/log/* 2>/dev/null; then
        v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$engine/status" 2>/dev/null || true)
        searched=${v:-$hwm}
      fi
    fi
    sleep 0.02
  done
  wait "$timer" || { tail -20 "$out" >&2; exit 1; }
  grep -q 'All tasks are completed.' "$out" || { tail -20 "$out" >&2; exit 1; }
  echo "${searched:-$hwm} $hwm"
}

# worker_peak DOCX: runs the installed worker over DOCX as the engine starts it, its output
# counted through a pipe; prints its peak (KiB) and the bytes it wrote.
worker_peak() {
  local bytes
  bytes=$(/usr/bin/time -f '%M' -o "$work/worker.time" "$root/bin/sarvo-tasktransfer" \
    --socket "$root/sock/document-ipc.sock" --task docxtask --file "$1" </dev/null | wc -c)
  echo "$(cat "$work/worker.time") $bytes"
}

# peer_peak DOCX: the peer tools over the same document, streaming: unzip inflates its main part
# and ripgrep counts the numbers in it; prints the pipeline's peak (KiB) and its seconds.
peer_peak() {
  /usr/bin/time -f '%M %e' -o "$work/peer.time" bash -c \
    'unzip -p "$1" word/document.xml | rg -c "1[3-9][0-9]{9}" >/dev/null' _ "$1"
  cat "$work/peer.time"
}

mkdir -p "$work/base"
python3 bench/make_dense_document.py "$work/base/numbers.docx" 1000 >/dev/null
read -r _ base < <(engine_peak "$work/base")

printf '%-10s %8s %8s | %10s %9s | %12s %10s %9s %7s | %8s %6s\n' numbers text_MiB docx_KiB \
  worker_MiB bound_MiB searched_MiB engine_MiB bound_MiB scan_s peer_MiB peer_s
for n in $counts; do
  dir=$work/dense-$n
  rm -rf "$dir" && mkdir -p "$dir"
  text=$(python3 bench/make_dense_document.py "$dir/numbers.docx" "$n")
  read -r worker written < <(worker_peak "$dir/numbers.docx")
  [ "$written" -eq $((text + 1)) ] ||
    { echo "the worker wrote $written bytes, not the text's $((text + 1))" >&2; exit 1; }
  read -r searched engine < <(engine_peak "$dir")
  read -r peer peer_s < <(peer_peak "$dir/numbers.docx")
  scan_s=$(awk '{ print $1 }' "$work/engine.time")
  rows=$(sqlite3 "$root/db/sarvo.incident.db" \
    "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE filepath LIKE '$dir/%'")
  [ "$rows" -gt 0 ] || { echo "no incident row for $n numbers" >&2; exit 1; }
  awk -v n="$n" -v t="$text" -v d="$(stat -c %s "$dir/numbers.docx")" -v w="$worker" \
    -v f="$searched" -v e="$engine" -v b="$base" -v s="$scan_s" -v p="$peer" \
    -v ps="$peer_s" 'BEGIN {
      mib = 1048576
      wb = t / mib + 64; eb = b / 1024 + 474
      printf "%-10d %8.1f %8.0f | %10.0f %9.0f | %12.0f %10.0f %9.0f %7.1f | %8.0f %6.1f\n", n,
             t / mib, d / 1024, w / 1024, wb, f / 1024, e / 1024, eb, s, p / 1024, ps
      printf "%-10s worker %s, searched %s, engine %s its bound (engine base %.0f MiB)\n", "",
             (w / 1024 <= wb ? "within" : "OVER"), (f / 1024 <= eb ? "within" : "OVER"),
             (e / 1024 <= eb ? "within" : "OVER"), b / 1024 }'
  rm -rf "$dir"
done
echo "$(nproc) processors, multiprocess mode on; worker bound: text + 64 MiB;" \
  "engine bound: base + 474 MiB; peer: unzip -p | rg -c over the same document"
