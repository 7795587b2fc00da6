# Shell functions shared by the demo, the scan benchmark and the README test; sourced, not run.
# They expect `src` (the source tree), `work` (a private temporary directory) and the array
# `pids` (the processes to stop at the end), which make_work_dir sets.

# Makes the private temporary directory /tmp/$1.XXXXXX as `work`, with an empty `pids`; at exit
# the processes in `pids` are stopped and `work` is removed.
make_work_dir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap cleanup_work_dir EXIT
}
cleanup_work_dir() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Installs the programs of build directory $1 into the install root $2 and makes its three
# databases from the schema, with the demo policy set.
make_install_root() {
  local build=$1 root=$2
  local testdata=$src/policy-scheduling-engine/servicescheduling/policydb/testdata
  mkdir -p "$root"
  chmod 700 "$root"
  mkdir -p "$root/db" "$root/log"
  chmod 700 "$root/db" "$root/log"
  cmake --install "$build" --prefix "$root" >/dev/null
  # The engine refuses a root that its group or other users could write, whatever the umask.
  chmod -R go-w "$root/bin"
  mkdir -m 700 -p "$root/sock"
  sqlite3 "$root/db/sarvo.policy.db" <"$testdata/policy.sql"
  sqlite3 "$root/db/sarvo.policy.db" <"$testdata/seed_demo.sql"
  sqlite3 "$root/db/sarvo.scantask.db" <"$testdata/scantask.sql"
  sqlite3 "$root/db/sarvo.incident.db" <"$testdata/incident.sql"
}

# Starts a private system bus for this run only, at $work/bus.sock, and points
# DBUS_SYSTEM_BUS_ADDRESS at it.
start_private_bus() {
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$work/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="$(id -un)"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # The daemon prints its address once it listens: that line, not a time, says it is ready.
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/bus.address" 2>/dev/null &
  local daemon=$!
  pids+=("$daemon")
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus.sock
  while [ ! -s "$work/bus.address" ]; do
    kill -0 "$daemon" 2>/dev/null || {
      echo "the private bus did not start" >&2
      return 1
    }
    sleep 0.1
  done
}

# Takes the file-size exception and the desktop notice out of the demo policy of install root
# $1, for the benchmarks: large files are what they measure, and there is no desktop to notify.
drop_size_exception_and_notice() {
  sqlite3 "$1/db/sarvo.policy.db" \
    "DELETE FROM dlp_filtration_rule_inused WHERE rule_type_id = 2;
     DELETE FROM dlp_response_rule_inused WHERE rule_type_id = 1;"
}

# Starts the fake scan-control service, which the engine calls for every file, on the private
# bus, keeping none of its calls; returns once it owns its name.
start_scan_control() {
  /usr/bin/python3 "$src/tests/testing/fakes/bus_recorder.py" --name com.morva.dlp.TransControl \
    --path /com/morva/dlp/TransControl --record /dev/null >"$work/sc.ready" &
  pids+=($!)
  for _ in $(seq 100); do grep -q READY "$work/sc.ready" 2>/dev/null && break; sleep 0.1; done
}
