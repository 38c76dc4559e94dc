#!/usr/bin/python3
"""Streams 30 MiB of command-line output through build/bin/worker-e2e to a full-speed reader, against the
same bytes read from the simulated service (build/bin/fexsim) by a minimal wire client, in one run; prints
the throughput ratio and the worker's resident-memory growth during the stream.

    sudo bench/fex_stream_bench.py [build dir]     (root: the worker runs in a mount namespace of its own)

fexsim and the worker run on the first half of the CPUs, the readers on the other half.
"""
import os
import socket
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ["WORKER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import worker_e2e  # noqa: E402
from fexsim import FexSim, output  # noqa: E402
from master import Master  # noqa: E402

SIZE = 30 * 1024 * 1024
ROUNDS = 3
CPUS = sorted(os.sched_getaffinity(0))
HALF = max(1, len(CPUS) // 2)
SERVERS = ",".join(str(c) for c in CPUS[:HALF])
CLIENTS = set(CPUS[HALF:] or CPUS)
TASKSET = ["/usr/bin/taskset", "-c", SERVERS]


def frame(t, payload):
    return bytes([t]) + struct.pack(">I", len(payload)) + payload


def wire_read(path, content):
    """The minimal client: OPEN as a command-line channel, the request, every TEXT byte until CONTROL."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(frame(1, struct.pack(">HH", 0x306, 4) + struct.pack("<I", 0x80008020)))
    buf = bytearray()
    got = 0
    sent = False
    t0 = None
    while True:
        while len(buf) < 5:
            buf += s.recv(1 << 20)
        n = struct.unpack(">I", bytes(buf[1:5]))[0]
        while len(buf) < 5 + n:
            buf += s.recv(1 << 20)
        kind = buf[0]
        del buf[:5 + n]
        if kind == 0x82 and not sent:  # the banner: now the request
            sent = True
            t0 = time.perf_counter()
            s.sendall(frame(2, content.encode()))
            continue
        if kind == 0x82:
            got += n
        elif kind == 0x83:
            break
    t = time.perf_counter() - t0
    s.close()
    return got, t


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (the worker runs in a mount namespace of its own)")
    os.sched_setaffinity(0, CLIENTS)
    made = []

    def start_master(**kw):
        kw["wrap"] = TASKSET + kw["wrap"]
        m = Master(**kw)
        made.append(m)
        return m

    h = worker_e2e.Harness(start_master, debug=False)
    sim = FexSim(h.fex_dir)
    os.sched_setaffinity(sim.proc.pid, set(CPUS[:HALF]))
    try:
        c = h.client().login()
        assert c.post("/__e2e/fex/init", {"type": 1}) == {"error": ""}
        content = "display output %d\n" % SIZE
        want = len(b"display output %d\r\n" % SIZE) + SIZE + len(b"<sim>")
        # Warm-up: the channel, the receiver task and the buffers exist before the measured runs.
        c.streamed("/__e2e/fex/send", {"type": 1, "content": "display output 1000000\n", "chunked": True})
        base = rss_kib(h.pid)
        peak = [base]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(h.pid))
                time.sleep(0.005)

        threading.Thread(target=sample, daemon=True).start()
        worker_best = wire_best = 0.0
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            body, outcome = c.streamed("/__e2e/fex/send", {"type": 1, "content": content, "chunked": True, "limit": want},
                                       timeout=300)
            t = time.perf_counter() - t0
            assert outcome["error"] == "" and len(body) == want, (outcome, len(body))
            assert body[-5 - 1000:-5] == output(SIZE)[-1000:]
            worker_best = max(worker_best, len(body) / t)
            got, tw = wire_read(os.path.join(h.fex_dir, "cli.sock"), content)
            assert got == want
            wire_best = max(wire_best, got / tw)
        stop.set()
        mib = 1024 * 1024
        print("fex stream 30 MiB: worker-e2e %.1f MiB/s, fexsim wire client %.1f MiB/s, ratio %.2f (target >= 0.5)"
              % (worker_best / mib, wire_best / mib, worker_best / wire_best))
        print("worker RSS growth during the streams: %.1f MiB (target < 8)" % ((peak[0] - base) / 1024.0))
    finally:
        sim.close()
        for m in made:
            m.close()
        h.close()


if __name__ == "__main__":
    main()
