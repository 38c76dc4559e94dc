#!/usr/bin/python3
"""Streams 30 MiB of command-line output through build/bin/worker-e2e to a full-speed reader (through its
channel test route, and through the display-command fetcher), against the same bytes read from the
simulated service (build/bin/fexsim) by a minimal wire client, in one run; prints the throughput ratios and
the worker's resident-memory growth during the streams.

    sudo bench/fex_stream_bench.py [build dir]     (root: the worker runs in a mount namespace of its own)

fexsim and the worker run on the first half of the CPUs, the readers on the other half.
"""
import json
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
from test_web import read_head  # noqa: E402

SIZE = 30 * 1024 * 1024
DISPLAY = "/display.cgi"
ROUNDS = 5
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


class StreamReader:
    """Reads a chunked HTTP body as it comes and keeps only its length and its last bytes: as little work per
    byte as the wire client does."""

    def __init__(self, s, rest):
        self.s = s
        self.data = bytes(rest)
        self.off = 0
        self.total = 0
        self.tail = b""

    def fill(self):
        chunk = self.s.recv(1 << 20)
        if not chunk:
            raise AssertionError("connection closed inside the body")
        self.data = self.data[self.off:] + chunk
        self.off = 0

    def line(self):
        while True:
            end = self.data.find(b"\r\n", self.off)
            if end >= 0:
                text = self.data[self.off:end]
                self.off = end + 2
                return text
            self.fill()

    def take(self, n):
        while n:
            if self.off == len(self.data):
                self.fill()
            k = min(n, len(self.data) - self.off)
            self.tail = (self.tail + self.data[max(self.off, self.off + k - 4096):self.off + k])[-4096:]
            self.total += k
            self.off += k
            n -= k

    def body(self):
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                return
            self.take(size)
            self.line()


def raw_stream(c, path, obj):
    """A streamed exchange read at full speed: (bytes the channel wrote, their last 4 KiB less the result
    line, the result)."""
    worker_e2e.Client.port += 1
    s = c.h.fe.connect(ip=c.ip, port=worker_e2e.Client.port)
    s.settimeout(300)
    body = json.dumps(obj).encode()
    s.sendall(b"POST %s HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\ntoken: %s\r\n"
              b"Content-Length: %d\r\n\r\n" % (path.encode(), c.cookie.encode(), c.token.encode(), len(body)) + body)
    status, hdrs, rest = read_head(s)
    assert status == 200 and "chunked" in ",".join(hdrs.get("transfer-encoding", [])).lower(), (status, hdrs)
    r = StreamReader(s, rest)
    r.body()
    s.close()
    tail, _, outcome = r.tail.rpartition(b"\n")
    return r.total - len(outcome) - 1, tail, outcome


def http_stream(c, obj):
    n, tail, outcome = raw_stream(c, "/__e2e/fex/send", obj)
    return n, tail, json.loads(outcome)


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

    h = worker_e2e.Harness(start_master, debug=False, service_conf={"WebRpcService": {"CmdFetcherPath": [DISPLAY]}},
                           active=["WebRpcService"])
    sim = FexSim(h.fex_dir)
    os.sched_setaffinity(sim.proc.pid, set(CPUS[:HALF]))
    try:
        c = h.client().login()
        # The gateway's start made the command-line pool already (the display fetcher's).
        assert c.post("/__e2e/fex/init", {"type": 1})["error"] in ("", '{"errorCode":"7000","errorMsg":"pool was initialized"}')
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
            n, tail, outcome = http_stream(c, {"type": 1, "content": content, "chunked": True, "limit": want})
            t = time.perf_counter() - t0
            assert outcome["error"] == "" and n == want, (outcome, n)
            assert tail[-5 - 1000:-5] == output(SIZE)[-1000:]
            worker_best = max(worker_best, n / t)
            got, tw = wire_read(os.path.join(h.fex_dir, "cli.sock"), content)
            assert got == want
            wire_best = max(wire_best, got / tw)
        growth = peak[0] - base
        # The display-command fetcher: its own channel per command, the output within its 30 MiB limit.
        dsize = 31457280 - len(b"display output 31457200\r\n<sim>")
        dcmd = "display output %d" % dsize
        dwant = len(b"%s\r\n" % dcmd.encode()) + dsize + len(b"<sim>")
        raw_stream(c, DISPLAY, {"cmd": "display output 1000000"})
        base = peak[0] = rss_kib(h.pid)
        display_best = dwire_best = 0.0
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            n, tail, outcome = raw_stream(c, DISPLAY, {"cmd": dcmd})
            t = time.perf_counter() - t0
            assert outcome == b"0" and n == dwant, (outcome, n)
            assert tail[-5 - 1000:-5] == output(dsize)[-1000:]
            display_best = max(display_best, n / t)
            got, tw = wire_read(os.path.join(h.fex_dir, "cli.sock"), dcmd + "\n")
            assert got == dwant
            dwire_best = max(dwire_best, got / tw)
        stop.set()
        mib = 1024 * 1024
        print("fex stream 30 MiB: worker-e2e %.1f MiB/s, fexsim wire client %.1f MiB/s, ratio %.2f (target >= 0.5)"
              % (worker_best / mib, wire_best / mib, worker_best / wire_best))
        print("worker RSS growth during the streams: %.1f MiB (target < 8)" % (growth / 1024.0))
        print("display 30 MiB (CmdFetchData): worker %.1f MiB/s, fexsim wire client %.1f MiB/s, ratio %.2f (target >= 0.5)"
              % (display_best / mib, dwire_best / mib, display_best / dwire_best))
        print("worker RSS growth during the display streams: %.1f MiB (target < 8)" % ((peak[0] - base) / 1024.0))
    finally:
        sim.close()
        for m in made:
            m.close()
        h.close()


if __name__ == "__main__":
    main()
