"""Clients without an account whose chunked request bodies never end a line: a chunk extension that goes on
and on, and a trailer section that never ends. The worker refuses each (400 for the chunk-size line, 431 for
the trailers, as for a head past its limits) and closes the connection without answering anything sent
after it; its resident memory grows by less than 64 MiB while the attack holds and is back near its idle
size once it ends; a fresh client from another address is answered throughout."""
import threading
import time

import pytest

import isolated
from ceiling import ceiling, eventually
from master import EMULATED, SANITIZED
from test_connection_core import files  # noqa: F401 (a fixture)
from test_hostile_clients import GROWTH, MIB, Memory, stop, uds_worker
from test_web import closed_by_peer, read_answer, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

# Under emulation the resident size is the emulator's too: its translated code grows as new paths run.
SETTLED = (32 if EMULATED else 16) * MIB

HEAD = b"POST /login HTTP/1.1\r\nHost: dev\r\nTransfer-Encoding: chunked\r\n\r\n"
NEXT = b"GET /login.html HTTP/1.1\r\nHost: dev\r\n\r\n"
# Each attack: what opens it, and what it sends after that, over and over.
EXTENSION = (b"2;", b"e" * 65536)
TRAILER = b"X-T: " + b"t" * 4000 + b"\r\n"
TRAILERS = (b"3\r\nabc\r\n0\r\n", TRAILER * 16)
ATTACKS = {400: EXTENSION, 431: TRAILERS}
# The most one connection of the attack sends: far more than the worker may hold for all of them.
CAP = 16 * MIB


def fresh(fe, ip):
    """A fresh client's GET /login.html from its own address: its status, which must come in time."""
    s = fe.connect(ip=ip, port=62000)
    s.settimeout(ceiling(2.0))
    try:
        got = request(s, "/login.html")
    finally:
        s.close()
    assert got is not None, "closed unanswered"
    return got[0]


def test_a_fault_ends_the_connection_and_nothing_after_it_is_answered(start_master, files):
    w, fe = uds_worker(start_master, files)
    # What would end the fault for a reader without limits, then a request of its own.
    cases = [
        (b"2;" + b"e" * 20000 + b"\r\nab\r\n0\r\n\r\n", 400),
        (b"3\r\nabc\r\n0\r\n" + TRAILER * 300 + b"\r\n", 431),
        # A chunk-size line that ends in a bare LF.
        (b"3\nabc\n0\n\n", 400),
    ]
    for n, (body, status) in enumerate(cases):
        s = fe.connect(ip="10.38.0.1", port=38000 + n)
        try:
            s.sendall(HEAD + body + NEXT)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before all of it was sent
        got = read_answer(s)
        assert (got[0], got[1].get("connection")) == (status, ["close"]), body[:20]
        assert closed_by_peer(s), body[:20]
        s.close()
    # A request whose lines end in a bare LF is malformed, not of another version.
    s = fe.connect(ip="10.38.0.1", port=38100)
    s.sendall(b"GET /login.html HTTP/1.1\nHost: dev\n\n")
    got = read_answer(s)
    assert (got[0], got[1].get("connection")) == (400, ["close"])
    s.close()
    stop(w.m)


def test_chunk_extensions_and_trailers_that_never_end(start_master, files):
    w, fe = uds_worker(start_master, files)
    mem = Memory(w.pid)
    idle = mem.base
    # 20 attackers from 4 addresses, half of each attack, each on one connection after another until the
    # fresh clients below are done (for a minute at the most). Each connection sends until the worker
    # refuses it (at most CAP) and must get the refusal and its end.
    stopped = threading.Event()
    deadline = time.time() + ceiling(60)
    rounds, most, faults = [0] * 20, [0], []

    def attack(i):
        status = 400 if i % 2 else 431
        opening, block = ATTACKS[status]
        while not stopped.is_set() and time.time() < deadline and rounds[i] < 1000:
            s = fe.connect(ip="10.39.0.%d" % (i % 4 + 1), port=39000 + i)
            sent = 0
            try:
                s.sendall(HEAD + opening)
                while sent < CAP:
                    s.sendall(block)
                    sent += len(block)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused and closed
            try:
                got = read_answer(s)
                if got is None or (got[0], got[1].get("connection")) != (status, ["close"]) or not closed_by_peer(s):
                    faults.append((status, got and got[0]))
            except OSError as e:
                faults.append((status, repr(e)))
            s.close()
            most[0] = max(most[0], sent)
            rounds[i] += 1
            if faults:
                return

    threads = [threading.Thread(target=attack, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    try:
        # Fresh clients are answered while the attack holds.
        for _ in range(10):
            assert fresh(fe, "10.39.1.1") < 500
            assert all(t.is_alive() for t in threads), faults[:3]
            time.sleep(0.05)
    finally:
        stopped.set()
        for t in threads:
            t.join()
    print("%d connections, each refused after %.1f MiB at most" % (sum(rounds), most[0] / MIB))
    assert not faults, faults[:3]
    assert most[0] < CAP
    peak = mem.field("VmHWM:") - idle
    print("worker grew %.1f MiB at the peak, %.1f MiB now" % (peak / MIB, (mem.field("VmRSS:") - idle) / MIB))
    if not SANITIZED:  # freed memory stays in the sanitizer's quarantine: the sizes say nothing of the worker
        assert peak < GROWTH, "grew %d MiB at the peak" % (peak // MIB)
        # What the attack held is given back within a few seconds.
        eventually(lambda: mem.field("VmRSS:") - idle < SETTLED, timeout=5,
                   what=lambda: "%d MiB above the idle size" % ((mem.field("VmRSS:") - idle) // MIB))
    assert fresh(fe, "10.39.1.2") < 500
    stop(w.m)
