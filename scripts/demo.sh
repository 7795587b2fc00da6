#!/usr/bin/env bash
# The end-to-end demo: installs what is missing, builds, installs both programs into a
# temporary install root, makes the three databases from the schema with the demo policies,
# starts a private system bus with fake scan-control and log-transmission services and a local
# HTTP listener, writes a sample tree of documents in every supported format, scans it and
# prints what was found. Everything it started is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# SARVO_DEMO_BUILD names the build directory (default build-demo); SARVO_DEMO_NO_BUILD=1 takes
# the programs already built there, as the test suite does. SARVO_DEMO_INCIDENT_DB names a file
# that receives a copy of the scan's incident database, which the test compares the table with.
build=${SARVO_DEMO_BUILD:-build-demo}
if [ "${SARVO_DEMO_NO_BUILD:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh
  elif command -v sudo >/dev/null 2>&1; then sudo scripts/install-deps.sh
  else scripts/install-deps.sh; fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
    --target sarvo-control-discovery sarvo-tasktransfer
fi

# shellcheck source=demo/install_root.sh
. "$src/scripts/demo/install_root.sh"
make_work_dir sarvo-demo

root=$work/root
tree=$work/tree
mkdir -p "$tree"
make_install_root "$build" "$root"

http_record=$work/http.txt
python3 scripts/demo/http_listener.py "$http_record" >"$work/http.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/http.port" ] && break; sleep 0.1; done
port=$(cat "$work/http.port")

# The demo also reports every finding over HTTP and to the log-transmission service.
sqlite3 "$root/db/sarvo.policy.db" <<SQL
UPDATE dlp_system_configuration SET value = 'http://127.0.0.1:$port/report'
  WHERE key = 'IncidentServerDomain';
INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, description) VALUES
  (101, 1, '上报事件', 4, 'Incident record to the log-transmission service'),
  (102, 1, 'HTTP上报', 5, 'HTTP report to the incident server');
SQL

# A private system bus for this run only.
start_private_bus
fakes=$src/tests/testing/fakes
/usr/bin/python3 "$fakes/bus_recorder.py" --name com.morva.dlp.TransControl \
  --path /com/morva/dlp/TransControl --record "$work/scancontrol.jsonl" >"$work/sc.ready" &
pids+=($!)
/usr/bin/python3 "$fakes/log_transmit.py" --record "$work/logtransmit.txt" >"$work/lt.ready" &
pids+=($!)
for _ in $(seq 100); do
  grep -q READY "$work/sc.ready" 2>/dev/null && grep -q READY "$work/lt.ready" 2>/dev/null && break
  sleep 0.1
done

python3 scripts/demo/make_tree.py "$tree" "$src"
echo "Scanning $(find "$tree" -type f | wc -l) files under $tree (the policy exempts decoys/server.log) ..."

export SARVO_CONTROL_DISCOVERY_ROOT=$root
# No desktop here: notify-send has no session bus to reach; its failure is logged only.
"$root/bin/sarvo-control-discovery" -path "$tree" -policy_ids 1 -tasktype 3 -batchsize 4 \
  </dev/null >"$work/engine.out" 2>&1 || { cat "$work/engine.out"; exit 1; }
tail -n 3 "$work/engine.out"
if [ -n "${SARVO_DEMO_INCIDENT_DB:-}" ]; then
  sqlite3 "$root/db/sarvo.incident.db" ".backup '$SARVO_DEMO_INCIDENT_DB'"
fi

python3 scripts/demo/report.py "$root" "$tree" "$work/scancontrol.jsonl" "$http_record" \
  "$work/logtransmit.txt"
