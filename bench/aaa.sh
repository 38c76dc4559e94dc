# Sourced by the benches that run the worker itself, inside a network namespace of their own: the
# worker's start waits for its AAA link, so the simulated AAA service listens on its fixed port there
# (bench/startup_bench.sh does the same). Brings the loopback up, starts build/bin/aaasim and waits until
# it listens. Usage: source bench/aaa.sh <build dir> <events file>; sets AAA_PID (the caller kills it).
ip link set lo up
"$1/bin/aaasim" </dev/null >"$2" 2>&1 &
AAA_PID=$!
for _ in $(seq 300); do
  grep -q '"ev":"listening"' "$2" && break
  kill -0 "$AAA_PID" 2>/dev/null || { echo "aaasim ended: $(cat "$2")" >&2; exit 1; }
  sleep 0.01
done
