#!/usr/bin/env python3
"""The worker's cost per document next to catppt: runs the worker's PPT task in file mode, as
the engine starts it, and catppt on the same small PPTs, in interleaved rounds, and prints the
median wall and processor time of one run of each, and /bin/true as the floor of starting any
program. "speed" is catppt's time over the worker's (1.0 = as fast as catppt).

Usage: worker_startup.py WORKER SOCKET PPT...
"""
import os
import statistics
import subprocess
import sys
import time

WORKER, SOCKET, PPTS = sys.argv[1], sys.argv[2], sys.argv[3:]
ROUNDS = int(os.environ.get("SARVO_BENCH_STARTUP_ROUNDS", "15"))
RUNS = 10  # runs of each program per round


def run_once(argv):
    """Wall and processor seconds of one run; its output goes to /dev/null."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{argv[0]} ended with status {p.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    print(f"{'document':<24} {'program':<20} {'wall_ms':>8} {'cpu_ms':>8} {'speed':>6}")
    for ppt in PPTS:
        programs = {
            "sarvo-tasktransfer": [WORKER, "--socket", SOCKET, "--task", "ppttask", "--file", ppt],
            "catppt": ["catppt", ppt],
            "/bin/true": ["/bin/true"],
        }
        walls = {name: [] for name in programs}
        cpus = {name: [] for name in programs}
        for _ in range(ROUNDS):
            for name, argv in programs.items():
                for _ in range(RUNS):
                    w, c = run_once(argv)
                    walls[name].append(w)
                    cpus[name].append(c)
        cat = statistics.median(walls["catppt"])
        for name in programs:
            w = statistics.median(walls[name])
            c = statistics.median(cpus[name])
            speed = f"{cat / w:6.2f}" if name != "/bin/true" else ""
            print(f"{os.path.basename(ppt)[:24]:<24} {name:<20} {w * 1e3:8.2f} {c * 1e3:8.2f} "
                  f"{speed:>6}")


if __name__ == "__main__":
    main()
