"""Clients without an account whose request bodies never end. Chunked bodies that never end a line: a
chunk extension that goes on and on, and a trailer section that never ends. The worker refuses each (400 for
the chunk-size line, 431 for the trailers, as for a head past its limits) and closes the connection without
answering anything sent after it. Login bodies announced long and never finished, by hundreds of
connections: the worker waits for them holding no thread, with memory for what has come under one budget
(the body whose client has sent nothing for the longest gives way). In each attack its resident memory
grows by less than 64 MiB while the attack holds and is back near its idle size once it ends; a fresh
client from another address is answered throughout."""
import json
import os
import ssl
import subprocess
import threading
import time

import pytest

import isolated
from ceiling import ceiling, eventually
from master import EMULATED, SANITIZED
from test_connection_core import files, threads  # noqa: F401 (files: a fixture)
from test_hostile_clients import FRESH_WAIT, GROWTH, MIB, Memory, back_to_idle, stop, thread_names, tls_front_end, \
    uds_worker, wait_read
from test_login import AUTH, SECURITY
from test_web import FrontEnd, closed_by_peer, read_answer, request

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


# ---- login bodies announced long and never finished ----

ATTACKERS = 300
ATTACK_ADDRESSES = 6
ANNOUNCED = 1000000
# What the attack may add to the worker's threads: none waits for a body. Where everything runs slower (a
# sanitizer, an emulator) handlers busy for 20 ms are handed off more often, and under the sanitizer's
# scaled durations the guard's 30 s wait for a body ends within the test: the stalled bodies' handlers
# then run (as they did the flood's, which allows as many).
ATTACK_THREADS = 100 if EMULATED or SANITIZED else 40


def login_worker(start_master, files, tls=False):
    """A worker with the login's services, over its Unix socket (with TLS when told), whose time-outs are
    far beyond the test: only its own defences end an attack."""
    http = None
    listen = {"ReadHeaderTimeOut": 600, "IdleTimeout": 600}
    if tls:
        cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True,
                       capture_output=True)
        listen["EnableTLS"] = True
        http = {"Addr": "/tmp/web_server.sock", "TLSCertFile": cert, "TLSKeyFile": key}
    conf = isolated.web_conf(listen=listen, http=http)
    conf["ServiceConf"] = {"AdminAuthService": AUTH, "SecurityService": SECURITY}
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"  # warnings reach the master
    return w


class Client:
    """A client through the front end from its own address, over TLS when told."""

    def __init__(self, fe, ip, port, tls):
        self.s = tls_front_end(fe, ip, port, "http/1.1") if tls else fe.connect(ip=ip, port=port)
        self.s.settimeout(FRESH_WAIT)

    def ask(self, path, method="GET", headers=None, body=b""):
        """The answer (status, headers, body) to one request, which must come in time; None when closed."""
        try:
            return request(self.s, path, method, headers, body)
        finally:
            self.s.close()


def login_page_and_login(fe, ip, tls):
    """A new visitor from ip: its login page, then its whole login (each answer within FRESH_WAIT)."""
    got = Client(fe, ip, 62001, tls).ask("/login.html")  # no page here: 404, with a session
    assert got is not None and got[0] < 500, got and got[0]
    cookie = [c.split(";")[0] for c in got[1].get("set-cookie", []) if c.startswith("SESSIONID=")]
    body = json.dumps({"username": "admin", "password": "Admin@123"}).encode()
    got = Client(fe, ip, 62002, tls).ask("/login", "POST", {"Cookie": cookie[0]}, body)
    assert got is not None and got[0] == 200, got and got[0]
    assert json.loads(got[2])["code"] == "", got[2]


def attack(fe, sent, tls):
    """ATTACKERS connections from ATTACK_ADDRESSES addresses, each a login announcing ANNOUNCED bytes of body
    and sending `sent` of them, then nothing. Returns their sockets (those given up included)."""
    socks = [None] * ATTACKERS
    errors = []

    def one(i):
        try:
            s = Client(fe, "10.41.0.%d" % (i % ATTACK_ADDRESSES + 1), 41000 + i, tls).s
            s.settimeout(ceiling(120))
            socks[i] = s
            s.sendall(b"POST /login HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nContent-Length: %d\r\n\r\n"
                      % ANNOUNCED + b"a" * sent)
        except (BrokenPipeError, ConnectionResetError):
            pass  # given up for a newer body (408) and closed
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(repr(e))

    ts = [threading.Thread(target=one, args=(i,)) for i in range(ATTACKERS)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors, errors[:3]
    return [s for s in socks if s is not None]


def given_up(s):
    """Whether the worker has answered the connection or closed it (over TLS: beyond its handshake's
    records)."""
    s.settimeout(0)
    try:
        s.recv(1)
        return True
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except (ConnectionResetError, ssl.SSLError):
        return True


class Peak:
    """The most threads the worker had while it ran (sampled every 10 ms)."""

    def __init__(self, pid):
        self.pid = pid
        self.base = self.most = threads(pid)
        self.done = threading.Event()
        self.t = threading.Thread(target=self.sample)
        self.t.start()

    def sample(self):
        while not self.done.wait(0.01):
            self.most = max(self.most, threads(self.pid))

    def end(self):
        self.done.set()
        self.t.join()
        self.most = max(self.most, threads(self.pid))
        print("worker threads: %d before the attack, %d at the most" % (self.base, self.most))
        return self.most - self.base


@pytest.mark.parametrize("sent,tls", [(1, False), (990000, False), (1, True)], ids=["1-byte", "990000-bytes", "1-byte-tls"])
def test_login_bodies_that_never_end(start_master, files, sent, tls):
    """300 connections from 6 addresses, each a login announcing a 1,000,000-byte body, sending a byte of it
    (or 990,000 bytes), then nothing: the worker holds no thread for them and memory only for what came,
    within one budget; a fresh client's login page and a whole login from another address are answered
    meanwhile. When the bodies that came outgrow the budget, the one quiet for the longest gives way (408):
    a 900,000-byte body sent at full speed is answered, from a new address and from an attacker's."""
    w = login_worker(start_master, files, tls)
    fe = FrontEnd(w.root)
    login_page_and_login(fe, "10.41.1.1", tls)  # the first requests' one-time costs are not the attack's
    assert w.m.wait_health("0:1") == "0:1"  # no connection left; the visitor is logged in
    mem = Memory(w.pid)
    peak = Peak(w.pid)
    try:
        socks = attack(fe, sent, tls)
        # Everything sent has been taken: the worker waits for the rest.
        wait_read(socks, timeout=ceiling(60))
        print("%d of %d attackers given up" % (sum(given_up(s) for s in socks), ATTACKERS))
        login_page_and_login(fe, "10.41.1.2", tls)
        if sent > 1:
            for n, ip in enumerate(["10.41.1.3", "10.41.0.1"]):
                got = Client(fe, ip, 62010 + n, tls).ask("/login", "POST", {"Content-Type": "application/json"},
                                                         b"x" * 900000)
                assert got is not None and got[0] < 500, (ip, got and got[0])
        mem.check()
    finally:
        grown = peak.end()
    assert grown <= ATTACK_THREADS, thread_names(w.pid)
    if sent > 1:
        # The memory was spent (the attackers' bodies gave way): said once.
        assert w.m.wait_written("is spent: request bodies of the client addresses that hold more than their share give way")
    for s in socks:
        s.close()
    back_to_idle(mem)
    stop(w.m)
