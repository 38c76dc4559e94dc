#!/usr/bin/env bash
# Start-up of the worker: from the exec to its Unix socket accepting, with the simulated AAA service
# listening on its fixed port (a private network namespace, so it runs beside other workers), and
# to the AAA link's first connection. The worker is executed directly with three socket pairs for its
# master channels, STARTS times (default 20); prints the median and the worst of each.
# Asserts nothing. Needs root (private mount and network namespaces).
# Usage: bench/startup_bench.sh [build dir]     STARTS (default 20), CPUS (default: the first half)
set -euo pipefail
BUILD=$(realpath "${1:-build}")
if [ "${IN_NS:-}" != 1 ]; then
  exec unshare --mount --net --propagation private env IN_NS=1 "$0" "$BUILD"
fi
ip link set lo up
mount -t tmpfs tmpfs /tmp
cpus=$(nproc)
half=$(( cpus / 2 > 0 ? cpus / 2 : 1 ))
SRV=${CPUS:-0-$((half - 1))}
work=$(mktemp -d)
cd "$work"
taskset -c "$SRV" python3 - "$BUILD" "${STARTS:-20}" <<'PY'
import json, os, select, socket, subprocess, sys, time
build, starts = sys.argv[1], int(sys.argv[2])
aaa = subprocess.Popen([build + "/bin/aaasim"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
pending = b""
def event(deadline):
    # The simulator's next event (one JSON object a line), read unbuffered so select sees what is left.
    global pending
    while b"\n" not in pending:
        r, _, _ = select.select([aaa.stdout], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(aaa.stdout.fileno(), 65536) if r else b""
        if not chunk:
            raise SystemExit("aaasim said nothing")
        pending += chunk
    line, pending = pending.split(b"\n", 1)
    return json.loads(line)
assert event(time.monotonic() + 30)["ev"] == "listening"
up, linked = [], []
try:
    for run in range(starts):
        try:
            os.unlink("/tmp/web_server.sock")
        except FileNotFoundError:
            pass
        pairs = [socket.socketpair() for _ in range(3)]
        fds = [p[1].fileno() for p in pairs]
        t0 = time.monotonic()
        p = subprocess.Popen([build + "/bin/worker", "-config="] + [str(f) for f in fds], pass_fds=fds,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 30
        while True:
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect("/tmp/web_server.sock")
                s.close()
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline or p.poll() is not None:
                    raise SystemExit("the worker did not start")
                time.sleep(0.0002)
        up.append((time.monotonic() - t0) * 1000)
        # The AAA link's connection, as the simulator reports it.
        while event(deadline)["ev"] != "conn":
            pass
        linked.append((time.monotonic() - t0) * 1000)
        p.kill()
        p.wait()
        for a, b in pairs:
            a.close()
            b.close()
finally:
    aaa.kill()
    aaa.wait()
def line(what, v):
    v = sorted(v)
    print("%s: median %.1f ms, best %.1f ms, worst %.1f ms of %d" % (what, v[len(v) // 2], v[0], v[-1], len(v)))
line("start-up (exec to the socket accepting)", up)
line("start-up (exec to the AAA link connected)", linked)
PY
cd /
rm -rf "$work"
