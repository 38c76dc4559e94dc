#!/usr/bin/env bash
# The waits of a thread that takes spans from the allocator while memory goes back from a thread of the lowest
# priority on a busy CPU beside processes that wake often (bench/release_wait_bench.cpp), as the worker does it
# ("real-time turns") and with the process denied a real-time priority (the releasing thread keeps its own),
# in the same invocation on the same CPUs. Usage: bench/release_wait_bench.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-10}
. bench/cpus.sh
releaser=${SRV%%,*}
taker=${CLI%%,*}
wakers=()
for _ in 1 2 3 4 5 6; do taskset -c "$releaser" python3 -c '
import time
while True:
    t = time.monotonic()
    while time.monotonic() - t < 0.0003: pass
    time.sleep(0.0007)' & wakers+=($!); done
trap 'kill "${wakers[@]}" 2>/dev/null' EXIT
run() {
  "${@:2}" "$build/bin/release_wait_bench" "$releaser" "$taker" 6 "$rounds" | python3 -c '
import re, statistics, sys
rows = [tuple(map(float, re.findall(r"[0-9.]+", line)[:2])) for line in sys.stdin]
rel, take = sorted(r[0] for r in rows), sorted(r[1] for r in rows)
print("%-22s rounds %d; release s: median %.3f, max %.3f; slowest take ms: median %.2f, max %.2f" % (
    sys.argv[1], len(rows), statistics.median(rel), rel[-1], statistics.median(take), take[-1]))' "$1"
}
run "real-time turns" env
run "no real-time priority" setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice
