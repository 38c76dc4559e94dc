"""Request bodies gathered in memory under one budget, shared fairly by client address. Attackers from a
few addresses keep the budget spent with bodies they never finish (hundreds of small ones, or large ones kept
fresh with a few bytes now and then, new ones coming all the time): a client of another address still has
its body, whole or sent slowly, because room is made from the addresses that hold more than their share,
never from it. A body given up lets go of its memory at once and gets its 408 without a thread, even from a
client that reads nothing. A body sent at full speed in tiny pieces is never taken for a trickle."""
import itertools
import json
import os
import select
import socket
import ssl
import threading
import time

import pytest

import isolated
from ceiling import ceiling
from master import EMULATED, FEW_CPUS, SANITIZED, TIME_SCALE
from test_connection_core import files  # noqa: F401 (a fixture)
from test_hostile_bodies import Client, Peak, login_worker
from test_hostile_clients import MIB, Memory, back_to_idle, fresh_get, stop, tls_front_end, wait_read
from test_hostile_h2 import client
from test_login import SECURITY
from test_soak import H2
from test_web import FrontEnd, read_answer, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

ANNOUNCED = 1000000
PORTS = itertools.count(20000)
# What a connection given up mid-send (408, closed) raises.
GONE = (BrokenPipeError, ConnectionResetError, ssl.SSLError)


def port():
    return 20000 + next(PORTS) % 40000


def open_body(fe, ip, tls, sent, announced=ANNOUNCED):
    """A connection from ip whose login announces `announced` bytes of body and has sent `sent` of them."""
    s = tls_front_end(fe, ip, port(), "http/1.1") if tls else fe.connect(ip=ip, port=port())
    s.settimeout(ceiling(60))
    s.sendall(b"POST /login HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nContent-Length: %d\r\n\r\n" % announced +
              b"a" * sent)
    return s


def answered(s):
    """Whether the worker has answered the connection or closed it (a TLS record that carries no data, a
    session ticket, is not an answer)."""
    if not select.select([s], [], [], 0)[0]:
        return False
    s.settimeout(0)
    try:
        return bool(s.recv(1)) or True
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        return True
    finally:
        s.settimeout(ceiling(60))


class Attack:
    """Attackers, each a thread that keeps a body in the worker's memory: it opens its connection, sends
    `sent` bytes of a 1,000,000-byte login body, then `refresh` bytes every `every` seconds (none when
    every is None); given up (answered or closed), it opens another `again` seconds later (None: never).
    New ones can join while it holds."""

    def __init__(self, fe, tls):
        self.fe, self.tls = fe, tls
        self.stopped = threading.Event()
        self.threads, self.errors = [], []
        self.opened = self.given_up = 0
        self.lock = threading.Lock()

    def add(self, ip, sent, every=None, refresh=64, again=0.0):
        t = threading.Thread(target=self.keep, args=(ip, sent, every, refresh, again))
        self.threads.append(t)
        t.start()

    def keep(self, ip, sent, every, refresh, again):
        try:
            while not self.stopped.is_set():
                with self.lock:
                    self.opened += 1
                try:
                    s = open_body(self.fe, ip, self.tls, sent)
                except GONE:
                    with self.lock:
                        self.given_up += 1  # while it was sending
                    continue
                except TimeoutError:
                    continue  # a handshake that a loaded machine did not finish in time: the attacker comes again
                total, due = sent, time.time() + (every or 0)
                try:
                    while not self.stopped.is_set():
                        if select.select([s], [], [], 0.25 if not every else max(0, min(0.25, due - time.time())))[0] \
                                and answered(s):
                            with self.lock:
                                self.given_up += 1
                            break
                        if every and time.time() >= due and total + refresh < ANNOUNCED:
                            s.sendall(b"b" * refresh)
                            total += refresh
                            due += every
                except GONE:
                    with self.lock:
                        self.given_up += 1
                finally:
                    s.close()
                if again is None or self.stopped.wait(again):
                    return
        except Exception as e:  # noqa: BLE001 (reported by end)
            if not self.stopped.is_set():
                self.errors.append(repr(e))

    def end(self):
        self.stopped.set()
        for t in self.threads:
            t.join()
        print("attack: %d bodies opened, %d given up" % (self.opened, self.given_up))
        assert not self.errors, self.errors[:3]


def legit_post(root, ip, port, tls, size, h2=False):
    """Prints the status of a login of size bytes from ip (over HTTP/2 when told), or what went wrong; its TLS
    handshake and its body get the time a loaded machine takes. Run in a process of its own: in the test's,
    hundreds of attack threads share the interpreter with it, and on a loaded machine its next steps could then
    wait longer than the worker waits for them (a handler waits 30 s for the next piece of a body)."""
    try:
        if h2:
            conn = H2(FrontEnd(root), ip, 1)
            try:
                got = conn.requests([("POST", "/login", [("Content-Type", "application/json"), ("Referer", "http://dev/")],
                                      b"x" * size)])[0]
            finally:
                conn.close()
        else:
            fe = FrontEnd(root)
            s = tls_front_end(fe, ip, port, "http/1.1", handshake=ceiling(30)) if tls else fe.connect(ip=ip, port=port)
            s.settimeout(ceiling(30))
            try:
                got = request(s, "/login", "POST", {"Content-Type": "application/json"}, b"x" * size)
            finally:
                s.close()
        print(got and got[0], flush=True)
    except (OSError, AssertionError) as e:
        print(repr(e), flush=True)


def legit(w, size, tls, h2=False):
    """The status of a login of size bytes from the legitimate client's address (legit_post, in the worker's
    network namespace), or what went wrong."""
    post = client(w, "legit_post(%r, '10.76.9.1', %d, %r, %d, h2=%r)" % (w.root, port(), tls, size, h2),
                  module="test_body_shares")
    out = post.communicate(timeout=ceiling(180))[0].strip()
    return int(out) if out.isdigit() else out


def forty_thousand(attack):
    """400 connections from 10 addresses, each 40,000 bytes of its body sent; opened again when given up."""
    for i in range(400):
        attack.add("10.76.0.%d" % (i % 10 + 1), 40000)


def churn(attack):
    """19 bodies of nearly 1 MiB from 10 addresses kept fresh with 64 bytes every 0.3 s, and a new one every
    0.5 s from 4 more addresses in turn, kept fresh the same way."""
    for i in range(19):
        attack.add("10.76.1.%d" % (i % 10 + 1), 990000, every=0.3)

    def more():
        for n in itertools.count():
            if attack.stopped.wait(0.5):
                return
            attack.add("10.76.3.%d" % (n % 4 + 1), 990000, every=0.3, again=None)

    t = threading.Thread(target=more)
    attack.threads.append(t)
    t.start()


def fresh_filler(attack):
    """200 small quiet bodies from 8 addresses (each opened again a second after it is given up), then the
    churn of bodies of nearly 1 MiB kept fresh."""
    for i in range(200):
        attack.add("10.76.2.%d" % (i % 8 + 1), 20000, again=1.0)
    time.sleep(0.5)
    churn(attack)


def spent(w):
    """Waits until the worker has said that the memory is spent (the attack holds). On a loaded machine the
    attack's bodies, near 1 MiB each through TLS, have taken over two minutes to fill it."""
    assert w.m.wait_written("is spent: request bodies of the client addresses that hold more than their share give way",
                            timeout=180)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("attack", [forty_thousand, fresh_filler], ids=["40000x400", "fresh-filler"])
def test_a_body_within_its_share_is_answered_while_attackers_fill_the_budget(start_master, files, attack, tls):
    """While the attack keeps the memory spent, a client of another address posts logins of 900,000 and
    300,000 bytes at full speed (over TLS, HTTP/2 ones as well): each is answered, never refused (503) nor
    given up (408), for its address holds less than its share, and the attackers' addresses more."""
    if tls and attack is forty_thousand and (SANITIZED or EMULATED or FEW_CPUS):
        pytest.skip("400 TLS handshakes, made again with every body given up, take minutes where everything runs "
                    "slowly (sanitizers, emulation, two CPUs that CI's runs share); the attack without TLS and the "
                    "other one with it run here")
    w = login_worker(start_master, files, tls)
    fe = FrontEnd(w.root)
    a = Attack(fe, tls)
    statuses = []
    try:
        attack(a)
        spent(w)
        time.sleep(1)  # the attack's bodies grow and come back
        for n in range(10):
            time.sleep(0.3)
            size = 300000 if n % 2 else 900000
            # Answered, never refused nor given up, however long a loaded machine takes to carry it.
            statuses.append((size, legit(w, size, tls)))
            # (Where durations are scaled down, a handler waits 3 s for the next piece of a body: less than a loaded
            # machine may take to carry an HTTP/2 client's next frames during the attack.)
            if tls and n % 5 == 4 and TIME_SCALE == 1:
                statuses.append(("h2", legit(w, 300000, tls, h2=True)))
    finally:
        a.end()
    print("answers:", statuses)
    assert all(status == 200 for _, status in statuses), statuses
    assert a.given_up > 0
    stop(w.m)


UPLOAD = 600000
PIECE = 32 * 1024


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_slow_body_within_its_share_is_never_given_up(start_master, files, tls):
    """A 600 KB body sent in 32 KiB pieces a second apart, quieter than every attacker's, is answered while
    new bodies keep coming: room is made from the addresses over their share, never from its."""
    w = login_worker(start_master, files, tls)
    fe = FrontEnd(w.root)
    a = Attack(fe, tls)
    try:
        churn(a)
        spent(w)
        s = tls_front_end(fe, "10.76.9.2", port(), "http/1.1") if tls else fe.connect(ip="10.76.9.2", port=port())
        s.settimeout(ceiling(60))
        got = None
        try:
            s.sendall(b"POST /login HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % UPLOAD)
            for at in range(0, UPLOAD, PIECE):
                assert not answered(s), "answered after %d bytes" % at
                s.sendall(b"u" * min(PIECE, UPLOAD - at))
                time.sleep(1)
            got = read_answer(s)
        except GONE as e:
            got = repr(e)
        finally:
            s.close()
    finally:
        a.end()
    assert a.given_up > 0
    assert isinstance(got, tuple) and got[0] == 200, got and got[:2]
    stop(w.m)


def static_worker(start_master, files, big):
    """A worker with the static page service (its pages open before a login) serving big.bin (big bytes),
    whose time-outs are far beyond the test."""
    pages = os.path.join(files, "web")
    os.makedirs(pages)
    with open(os.path.join(pages, "big.bin"), "wb") as f:
        f.write(b"p" * big)
    conf = isolated.web_conf(listen={"ReadHeaderTimeOut": 600, "IdleTimeout": 600})
    conf["ServiceConf"] = {"StaticFileService": {"StaticDir": pages, "StaticFileList": ["/*"], "IndexPathList": ["/"]},
                           "AdminAuthService": {"UnLoginURL": ["/*"]},
                           "SecurityService": dict(SECURITY, TokenCheckExceptUrl=SECURITY["TokenCheckExceptUrl"] + ["^/big"])}
    conf["Active"] = ["StaticFileService"]
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"  # warnings reach the master
    return w


# Two answers of this size fill the worker's side of a local socket whose client reads nothing.
BIG = 104 * 1024
# What a given-up body may cost beyond the worker's idle size while its 408 waits for a client that reads
# nothing, and how many threads.
UNREAD_GROWTH = 24 * MIB
UNREAD_THREADS = 8


@pytest.mark.parametrize("expect", [False, True], ids=["408", "100-continue"])
def test_clients_that_read_nothing_hold_no_thread(start_master, files, expect):
    """40 connections of one address, each leaving two 104 KiB answers unread before a login announcing
    1,000,000 bytes of body. Sent at once, 990,000 bytes of each: the address's share holds two such bodies,
    so each newer one gives up an older one, whose 408 finds the socket full. Or the login asks for leave
    to send its body (Expect: 100-continue), which finds the socket full. Either way the worker waits for
    the client holding no thread, the bodies given up let go of their memory at once, a client of another
    address is answered meanwhile, and the worker's size is back near idle once they have gone."""
    w = static_worker(start_master, files, BIG)
    fe = FrontEnd(w.root)
    got = Client(fe, "10.76.5.9", port(), False).ask("/big.bin")  # the first requests' one-time costs
    assert got is not None and got[0] == 200 and len(got[2]) == BIG, got and got[0]
    assert w.m.wait_health("0:0") == "0:0"
    mem = Memory(w.pid)
    peak = Peak(w.pid)
    socks = []
    login = b"POST /login HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nContent-Length: %d\r\n" % ANNOUNCED
    if expect:
        login += b"Expect: 100-continue\r\n"
    try:
        # One after another: each sends its whole body (which the worker gathers) before the next begins,
        # or as much of it as the worker takes before it has leave to send it.
        for _ in range(40):
            s = fe.connect(ip="10.76.5.1", port=port())
            socks.append(s)
            s.settimeout(0.1 if expect else ceiling(60))
            try:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\n\r\n" * 2 + login +
                          b"\r\n" + b"a" * 990000)
            except GONE:
                pass  # given up while it sent
            except socket.timeout:
                assert expect, "the worker stopped reading"
        if not expect:
            wait_read(socks, timeout=ceiling(30))
            spent(w)
        assert fresh_get(fe, "10.76.5.2", "/big.bin") == 200
        grown = peak.most - peak.base
        rss = mem.field("VmHWM:") - mem.base
    finally:
        peak.end()
    print("worker grew %.1f MiB at the peak, %d threads" % (rss / MIB, grown))
    if not SANITIZED and not EMULATED:
        assert rss < UNREAD_GROWTH, "grew %.1f MiB" % (rss / MIB)
    assert grown < UNREAD_THREADS
    for s in socks:
        s.close()
    back_to_idle(mem)
    stop(w.m)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_login_bodies_sent_a_byte_at_a_time_at_full_speed(start_master, files, tls):
    """Logins whose bodies, of 100 to 65,536 bytes, come one byte a write as fast as the client can send
    them: however many reads the worker needs for them, they are no trickle, and each login succeeds."""
    w = login_worker(start_master, files, tls)
    fe = FrontEnd(w.root)
    for n, size in enumerate([100, 10001, 30000, 65536]):
        ip = "10.76.6.%d" % (n + 1)
        got = Client(fe, ip, port(), tls).ask("/login.html")
        assert got is not None, "closed unanswered"
        cookie = [c.split(";")[0] for c in got[1].get("set-cookie", []) if c.startswith("SESSIONID=")][0]
        login = json.dumps({"username": "admin", "password": "Admin@123", "pad": ""}).encode()
        body = login[:-2] + b"p" * (size - len(login)) + login[-2:]
        s = Client(fe, ip, port(), tls).s
        s.settimeout(ceiling(60))
        s.sendall(b"POST /login HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (cookie.encode(), size))
        try:
            for i in range(size):
                s.sendall(body[i:i + 1])
            got = read_answer(s)
        except GONE as e:
            got = repr(e)
        finally:
            s.close()
        assert isinstance(got, tuple) and got[0] == 200, (size, got)
        assert json.loads(got[2])["code"] == "", (size, got[2])
    stop(w.m)
