"""A descriptor limit lowered while the worker runs (prlimit, soft and hard, after its start) never locks new
clients out. Readers that ask for a large page and take none of it hold a socket and the page's descriptor
each, and HTTP/2 streams whose window never opens each hold a file of their own: together they ask for far
more descriptors than the limit allows. The worker asks back those of the client that has taken nothing for
the longest whenever a newcomer needs one, so a fresh client from a new address is answered in time
throughout the attack, over TLS (HTTP/1.1 and HTTP/2) and over the Unix socket, and the attack holds no
thread for what it stalls."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

import isolated
from ceiling import ceiling, eventually
from master import EMULATED, SANITIZED
from test_connection_core import files, frame, raise_own_file_limit  # noqa: F401 (files: a fixture)
from test_hostile_clients import fresh_curl, fresh_get, h2_connect, stop
from test_hostile_h2 import client as h2_client
from test_hostile_h2 import frames, get, start_until_ready
from test_hostile_readers import GET_BIG, THREADS, TLS_PORT, ThreadPeak, page_worker, readable
from test_hostile_readers import client as readers_client
from test_web import FrontEnd

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

LIMIT = 512
READERS = 300
ADDRESSES = 4
# HTTP/2 connections of 32 streams, each stream asking for a file of its own (fewer where the worker is
# emulated or sanitized, several times slower, on CPUs shared with many such runs: still more files than
# the limit).
H2_CONNS = 25 if EMULATED or SANITIZED else 60
H2_STREAMS = 32
CANCEL = 8
# Long beyond the test: only the worker's own defences end the attack.
IDLE = 600


def lower_limit(w):
    """Lowers the worker's descriptor limit, soft and hard, as an outsider could; the worker says once that
    the connections it was set up for no longer fit with their answers' files."""
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"  # warnings reach the master
    subprocess.run(["prlimit", "--pid", str(w.pid), "--nofile=%d:%d" % (LIMIT, LIMIT)], check=True)
    w.m.wait_log("the descriptor limit %d holds" % LIMIT)
    assert w.m.ask('DEBU{"debug_process":0,"debug_staticfile":0}')["Msg"] == "ok"


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Fresh(threading.Thread):
    """Fresh clients, one after another until stopped, each from an address of its own: ask(address) gives
    the status of its answer (which must come within FRESH_WAIT)."""

    def __init__(self, ask, addresses):
        super().__init__(daemon=True)
        self.ask, self.addresses, self.got = ask, addresses, []
        self.done = threading.Event()
        self.start()

    def run(self):
        for i, address in enumerate(self.addresses):
            if self.done.is_set():
                return
            try:
                self.got.append(self.ask(i, address))
            except Exception as e:  # noqa: BLE001 (a failure of any kind is a fresh client not served)
                self.got.append(repr(e))

    def more(self, n):
        """Waits until n more fresh clients have had their answers (or failed)."""
        want = len(self.got) + n
        eventually(lambda: len(self.got) >= want or not self.is_alive(), timeout=60)

    def stop(self):
        self.done.set()
        self.join(ceiling(60))
        print("fresh clients: %d, answered: %s" % (len(self.got), sorted(set(map(str, self.got)))))
        return self.got


# ---- HTTP/2 streams over files of their own (run in the worker's network namespace) ----

def stalled_streams(port, sources, conns, streams):
    """conns connections from the source addresses in turn, each asking streams files of its own
    (/d/<n>.bin) with a stream window of 0, never opened. Prints "open" once every stream has its answer's
    head or has been reset; then, once its input ends, [heads, streams reset with CANCEL, DATA bytes]."""
    counts = [[0, 0, 0] for _ in range(conns)]
    settled = threading.Semaphore(0)
    told = [False] * conns
    end = threading.Event()

    def one(c):
        s = h2_connect(port, sources[c % len(sources)])
        s.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 0)) +
                  b"".join(get("/d/%d.bin" % (c * streams + i), 2 * i + 1) for i in range(streams)))
        # Reading stops once the test is over (the worker never ends these connections itself).
        s.settimeout(0.2)
        seen = set()
        for kind, flags, sid, payload in frames(s, end):
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0))
            elif kind == 1:
                counts[c][0] += 1
                seen.add(sid)
            elif kind == 0:
                counts[c][2] += len(payload)
            elif kind == 3:
                counts[c][1] += int.from_bytes(payload, "big") == CANCEL
                seen.add(sid)
            if len(seen) == streams and not told[c]:
                told[c] = True
                settled.release()
        if not told[c]:
            settled.release()
        s.close()

    workers = start_until_ready(one, conns, settled)
    print("open", flush=True)
    sys.stdin.read()
    end.set()
    for t in workers:
        t.join()
    print(json.dumps([sum(c[i] for c in counts) for i in range(3)]), flush=True)


def test_stalled_clients_never_take_the_last_descriptor_over_tls(start_master, files):
    w = page_worker(start_master, files, tls=True, idle=IDLE)
    d = os.path.join(files, "static", "d")
    os.makedirs(d)
    for n in range(H2_CONNS * H2_STREAMS):
        with open(os.path.join(d, "%d.bin" % n), "wb") as f:
            f.truncate(1 << 20)  # sparse: a file of its own, taking no room
    lower_limit(w)
    threads = ThreadPeak(w.pid)
    # New addresses, one per client, far from the attack's (127.0.0.3 to 127.0.0.6).
    fresh = Fresh(lambda i, a: fresh_curl(w, "--http2" if i % 2 else "--http1.1", source=a),
                  ["127.0.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(2000)])
    readers = readers_client(w, "stalled_tls_readers(%d, %d, begun=True, drained=0)" % (TLS_PORT, READERS))
    streams = h2_client(w, "stalled_streams(%d, %r, %d, %d)" % (
        TLS_PORT, ["127.0.0.%d" % (3 + i) for i in range(ADDRESSES)], H2_CONNS, H2_STREAMS), "test_descriptor_limit")
    try:
        opened = [readers.stdout.readline().strip(), streams.stdout.readline().strip()]
        print("worker descriptors at the peak of the attack: %d" % descriptors(w.pid))
        fresh.more(8)  # while the whole attack holds
        got = fresh.stop()
    finally:
        fresh.done.set()
        readers.stdin.close()
        streams.stdin.close()
    assert got and set(got) == {"200"}, got
    # Every reader's answer began (a reader shut down to make room had the start of its page first).
    assert opened == ["open %d" % READERS, "open"]
    # A sanitized worker on CPUs shared with many runs hands more of the flood's handlers off (those that
    # waited 20 ms for a lock whose holder waited for a CPU): up to 130 threads for a moment. A thread
    # for each stalled answer would still be four times that bound.
    threads.check(THREADS if not SANITIZED else (READERS + H2_CONNS * H2_STREAMS) // 4)
    heads, cancelled, data = json.loads(streams.stdout.readline())
    streams.wait(ceiling(120))
    # (A connection shut down while its client's window was shut may end without a word to the client:
    # the readers are not drained.)
    assert int(readers.stdout.readline()) == 0
    readers.wait(ceiling(120))
    # The streams' files were asked back (reset) to make room; none of them sent a byte.
    print("streams: %d heads, %d reset, %d bytes" % (heads, cancelled, data))
    assert cancelled > 0 and data == 0
    assert w.m.wait_health("0:0", timeout=60) == "0:0"
    assert fresh_curl(w, "--http2") == "200"
    stop(w.m)


def test_stalled_readers_never_take_the_last_descriptor_over_the_unix_socket(start_master, files):
    assert raise_own_file_limit(READERS + 100)
    w = page_worker(start_master, files, idle=IDLE)
    fe = FrontEnd(w.root)
    lower_limit(w)
    threads = ThreadPeak(w.pid)
    fresh = Fresh(lambda i, a: fresh_get(fe, a), ["10.43.%d.%d" % (i // 250, 1 + i % 250) for i in range(5000)])
    socks = []
    try:
        for i in range(READERS):
            s = fe.connect(ip="10.41.0.%d" % (i % ADDRESSES + 1), port=41000 + i)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(GET_BIG)
            socks.append(s)
        # Every answer has begun, or its connection has ended (its descriptors asked back).
        try:
            eventually(lambda: all(readable(s) for s in socks), timeout=60)
        except AssertionError:
            pass
        begun = sum(readable(s) and s.recv(17, socket.MSG_PEEK) == b"HTTP/1.1 200 OK\r\n" for s in socks)
        print("worker descriptors at the peak of the attack: %d; answers begun: %d" % (descriptors(w.pid), begun))
        fresh.more(8)  # while the whole attack holds
        got = fresh.stop()
    finally:
        fresh.done.set()
        for s in socks:
            s.close()
    assert got and set(got) == {200}, got
    # Every reader's answer began (a reader shut down to make room had the start of its page first).
    assert begun == READERS
    threads.check()
    assert w.m.wait_health("0:0", timeout=60) == "0:0"
    assert fresh_get(fe, "10.42.0.2") == 200
    stop(w.m)
