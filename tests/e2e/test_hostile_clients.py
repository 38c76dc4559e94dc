"""Clients without an account that try to exhaust the worker: unfinished request heads, HTTP/2 header
compression and stalled streams, long mail links, a flood of sessions, a huge command-line answer and
request smuggling through Transfer-Encoding. Each attack is bounded in count and time; the worker's
resident memory (from /proc: its peak during the attack, its size after) grows by less than 64 MiB, and
a fresh client from another address is answered while the attack holds."""
import collections
import fcntl
import itertools
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

import isolated
from ceiling import ceiling, eventually
from fexsim import output
from master import EMULATED, FEW_CPUS, SANITIZED
from test_connection_core import files, frame, hpack_literal, threads  # noqa: F401 (files: a fixture)
from test_limits import answers
from test_login import Browser
from test_login import start as login_worker
from test_mail import Mail, ztp
from test_wcli import errno_json, form, post, rig  # noqa: F401 (rig: a fixture)
from test_web import FrontEnd, closed_by_peer, read_answer, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

MIB = 1 << 20
# Under emulation the resident size is the emulator's too: its translated code grows as new paths run.
GROWTH = (96 if EMULATED else 64) * MIB
# How close to its idle size the worker comes back once an attack has ended (the emulator keeps what it
# translated meanwhile).
BACK = (48 if EMULATED else 16) * MIB
# How long a fresh client waits for its answer while an attack holds (the attack holds far longer: the
# worker's time-outs are set beyond the test's end). Emulation runs the worker many times slower; a
# sanitized worker, several times slower, shares the CPUs with many such runs at once, and the flood's own
# TLS handshakes take the CPUs for seconds before it holds (a fresh client then waited 3 to 4 s); so do the
# release tree's on two CPUs that CI's eight runs and a build share (one fresh client in 69 waited over 2 s).
FRESH_WAIT = 20.0 if EMULATED else 10.0 if SANITIZED else 5.0 if FEW_CPUS else 2.0
TLS_PORT = 8443


class Memory:
    """The worker's resident size before an attack, its peak since then, and its size now."""

    def __init__(self, pid):
        self.pid = pid
        self.base = self.field("VmRSS:")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak starts again from the size now

    def field(self, name):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no " + name)

    def check(self):
        """Both the peak and the size now are within GROWTH of the size before."""
        peak, now = self.field("VmHWM:") - self.base, self.field("VmRSS:") - self.base
        print("worker grew %.1f MiB at the peak, %.1f MiB now" % (peak / MIB, now / MIB))
        if SANITIZED:  # freed memory stays in the sanitizer's quarantine: the sizes say nothing of the worker
            return
        assert peak < GROWTH and now < GROWTH, "grew %d MiB at the peak, %d MiB now" % (peak // MIB, now // MIB)


def back_to_idle(mem, most=BACK):
    """Once the attack has ended, the resident size comes back within most (BACK unless told) of its size
    before (5 s at most)."""
    if SANITIZED:
        return
    rss = lambda: mem.field("VmRSS:") - mem.base
    eventually(lambda: rss() < most, timeout=5, what=lambda: "%.1f MiB above the size before" % (rss() / MIB))


def stop(m):
    m.send("0001")
    assert m.wait_exit() == 0


# ---- the Unix socket (HTTP/1.1 through the front end) ----

def uds_worker(start_master, files, listen=None):
    # Time-outs far beyond the test: only the worker's own defences end an attack.
    lc = {"ReadHeaderTimeOut": 600, "IdleTimeout": 600}
    lc.update(listen or {})
    w = isolated.start(start_master, isolated.web_conf(listen=lc), files)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"  # warnings reach the master
    fe = FrontEnd(w.root)
    fresh_get(fe, "10.99.0.1")  # the first request's one-time costs are not the attack's
    assert w.m.wait_health("0:0") == "0:0"
    return w, fe


def fresh_get(fe, ip, path="/login.html"):
    """A fresh client's GET from its own address: the status of its answer, which must come in time."""
    s = fe.connect(ip=ip, port=61000)
    s.settimeout(FRESH_WAIT)
    try:
        got = request(s, path)
    finally:
        s.close()
    assert got is not None, "closed unanswered"
    return got[0]


def readable(s):
    return bool(select.select([s], [], [], 0)[0])


def wait_read(socks, timeout=30.0):
    """Waits until the worker has read everything sent on the sockets (it waits for the rest then)."""
    deadline = time.time() + timeout
    while any(struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0] for s in socks):
        assert time.time() < deadline, "the worker did not read what was sent"
        time.sleep(0.01)


def test_unfinished_request_heads(start_master, files):
    w, fe = uds_worker(start_master, files)
    mem = Memory(w.pid)
    # 100 connections from one address, each with about 1 MB of header lines and no end of the head.
    lines = b"".join(b"X-Pad-%04d: %s\r\n" % (i, b"a" * 980) for i in range(1000))
    conns = [fe.connect(ip="10.31.0.1", port=30000 + i) for i in range(100)]

    def attack(s):
        try:
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: dev\r\n" + lines)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before all of it was sent

    threads = [threading.Thread(target=attack, args=(s,)) for s in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # The heads past the address's share were refused (431, closed); what the others hold is bounded.
    refused = [s for s in conns if readable(s)]
    assert len(refused) >= 90, len(refused)
    for s in refused:
        assert read_answer(s)[0] == 431
    assert fresh_get(fe, "10.31.0.2") < 500
    mem.check()
    for s in conns:
        s.close()
    refusals = [l for l in w.m.wait_written("beyond its memory share").splitlines() if "beyond its memory share" in l]
    assert all("http: request head from %s/tmp/fe/10.31.0.1#" % w.root in l for l in refusals), refusals[:3]
    mem.check()
    stop(w.m)


def test_slow_heads_at_the_connection_ceiling(start_master, files):
    w, fe = uds_worker(start_master, files, listen={"MaxSocketNum": 60})
    # 60 connections from 3 addresses, each with part of a head: the listener is at its ceiling. The
    # first has been read (the worker begins waiting for its rest as it reads it) before the others come.
    slow = []
    for i in range(60):
        s = fe.connect(ip="10.32.0.%d" % (i % 3 + 1), port=31000 + i)
        s.sendall(b"GET /login.html HTTP/1.1\r\nHost: dev\r\nX-Slow: ")
        slow.append(s)
        if i == 0:
            wait_read(slow)
    assert w.m.wait_health("60:0") == "60:0"
    wait_read(slow)
    # A fresh client takes the place of the one that has waited longest.
    assert fresh_get(fe, "10.32.1.1") < 500
    shed = [l for l in w.m.wait_written("waiting longest").splitlines() if "waiting longest" in l]
    assert shed[0].endswith("closed the one waiting longest for its request, %s/tmp/fe/10.32.0.1#31000#0#192.168.0.1#443"
                            % w.root), shed
    assert closed_by_peer(slow[0])
    assert not any(readable(s) for s in slow[1:])  # the others still wait, unanswered
    for s in slow:
        s.close()
    assert w.m.wait_health("0:0") == "0:0"
    stop(w.m)


# A request with each Transfer-Encoding that does not end in chunked, followed by a request of its own:
# the first is refused and its connection closed, so the second is never answered.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: dev\r\n\r\n"
FRAMINGS = [
    (b"Transfer-Encoding: chunked, identity\r\n", 400),
    (b"Transfer-Encoding: xchunked\r\n", 400),
    (b"Transfer-Encoding: identity\r\n", 400),
    (b"Transfer-Encoding: gzip\r\n", 400),
    (b"Transfer-Encoding: gzip\r\nContent-Length: %d\r\n" % len(SMUGGLED), 400),
    (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400),
    (b"Transfer-Encoding: chunked, chunked\r\n", 400),
    # Ends in chunked, with a coding the worker does not know.
    (b"Transfer-Encoding: gzip, chunked\r\n", 501),
]


def test_transfer_encoding_must_end_in_chunked(start_master, files):
    w, fe = uds_worker(start_master, files)
    for n, (fields, status) in enumerate(FRAMINGS):
        s = fe.connect(ip="10.37.0.1", port=37000 + n)
        s.sendall(b"POST /x HTTP/1.1\r\nHost: dev\r\n" + fields + b"\r\n" + SMUGGLED)
        got = read_answer(s)
        assert (got[0], got[1]["connection"]) == (status, ["close"]), fields
        assert closed_by_peer(s), fields
        s.close()
    # Chunked (whatever its letter case) frames the body; the next request on the connection is served.
    s = fe.connect(ip="10.37.0.1", port=37100)
    f = s.makefile("rb")
    s.sendall(b"POST /x HTTP/1.1\r\nHost: dev\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + SMUGGLED)
    assert [status for status, _ in answers(f, 2)] == [404, 404]
    f.close()
    s.close()
    stop(w.m)


# ---- the TLS listener (HTTP/2) ----

def tls_worker(start_master, files, max_sockets=1000, idle=600, services=None, cpus=None):
    """A worker whose TLS listener is its only one (with services: the configuration's services and the
    list of active ones; login.html then among its pages), on the given CPUs (all when None)."""
    cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    conf = isolated.web_conf(listen={"EnableOverUDS": False, "MaxSocketNum": max_sockets, "ReadHeaderTimeOut": 600,
                                     "IdleTimeout": idle},
                             http={"Addr": "127.0.0.1", "Port": TLS_PORT, "TLSCertFile": cert, "TLSKeyFile": key})
    conf.update(services or {})
    w = isolated.start(start_master, conf, files, cpus=cpus)
    w.wait_listening(TLS_PORT)
    # The first request's one-time costs are not the attack's.
    assert fresh_curl(w, "--http2") == ("200" if services else "404")
    return w


def fresh_curl(w, proto, path="/login.html", source="127.0.0.2", headers=False, wait=FRESH_WAIT):
    """A fresh client from another address than the attacks' (127.0.0.3): the status of its answer, which
    must come within wait seconds; with headers, the session cookie it was given as well ("" for none)."""
    r = w.run(["curl", "-k", "-s", "-o", "/dev/null", "-D", "-", "-w", "\\n%{http_code}", "--max-time",
               str(wait), "--interface", source, proto, "https://127.0.0.1:%d%s" % (TLS_PORT, path)],
              timeout=wait + 30)
    out = r.stdout.decode()
    status = out.rsplit("\n", 1)[-1]
    if status == "000":
        status += " (curl exit %d)" % r.returncode  # 28: no answer in time; 7, 35, 56: refused or cut
    if not headers:
        return status
    cookie = [l.split(":", 1)[1].strip().split(";")[0] for l in out.split("\r\n") if l.lower().startswith("set-cookie:")]
    return status, cookie[0] if cookie else ""


def session_cookie(w, source="127.0.0.3"):
    """A new session's cookie, taken before an attack (in whatever time the machine needs)."""
    status, cookie = fresh_curl(w, "--http1.1", source=source, headers=True, wait=ceiling(30))
    assert cookie, status
    return cookie


def h2_connect(port, source="127.0.0.3"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    assert s.selected_alpn_protocol() == "h2"
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
    return s


def post_head(length, cookie=b""):
    fields = [(b":method", b"POST"), (b":scheme", b"https"), (b":path", b"/login.html"), (b":authority", b"dev"),
              (b"content-type", b"application/x-www-form-urlencoded"), (b"content-length", b"%d" % length)]
    if cookie:
        fields.append((b"cookie", cookie))
    return b"".join(hpack_literal(n, v) for n, v in fields)


def goaway_code(s):
    """Reads frames until GOAWAY (its error code) or the end of the connection (None)."""
    buf = b""
    while True:
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n, kind = int.from_bytes(buf[:3], "big"), buf[3]
            if kind == 7:
                return int.from_bytes(buf[13:17], "big")
            buf = buf[9 + n:]
        try:
            data = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError, socket.timeout):
            return None
        if not data:
            return None
        buf += data


def compression_bomb(port, conns):
    """Per connection: one 4000-byte header in the compression table, then 255 one-byte references to
    it in each of 32 POST streams whose bodies never come (about 1 MB of header list per stream). Prints
    how each connection ended."""
    socks = [h2_connect(port) for _ in range(conns)]
    entry = b"\x40" + hpack_literal(b"x-bomb", b"b" * 3962)[1:]  # literal with incremental indexing
    for s in socks:
        out = b""
        for i in range(32):
            block = post_head(100) + (entry if i == 0 else b"") + b"\xbe" * 255  # 0xbe: dynamic entry 62
            out += frame(1, 0x4, 2 * i + 1, block)  # END_HEADERS, no END_STREAM
        s.sendall(out)
    print(json.dumps([goaway_code(s) for s in socks]), flush=True)


def stalled_streams(port, conns, length, cookie):
    """conns connections of 32 POST streams of one session whose bodies of length bytes never come."""
    socks = [h2_connect(port) for _ in range(conns)]
    for s in socks:
        s.sendall(b"".join(frame(1, 0x4, 2 * i + 1, post_head(length, cookie.encode())) for i in range(32)))
    print("open", flush=True)
    sys.stdin.read()


def slow_handshakes(port, conns):
    """conns connections that begin a TLS handshake and never end it. Prints which the worker closed."""
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=("127.0.0.3", 0))
        s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello
        socks.append(s)
    print("open", flush=True)
    sys.stdin.read()
    closed = []
    for i, s in enumerate(socks):
        s.setblocking(False)
        try:
            closed += [i] if s.recv(1) == b"" else []
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed.append(i)
    print(json.dumps(closed), flush=True)


def client(w, call):
    """Runs call (a function of this module, with its arguments) in the worker's network namespace."""
    script = "import sys; sys.path.insert(0, %r); import test_hostile_clients as t; t.%s" % (os.path.dirname(__file__), call)
    return subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_http2_header_compression(start_master, files):
    w = tls_worker(start_master, files)
    mem = Memory(w.pid)
    helper = client(w, "compression_bomb(%d, 10)" % TLS_PORT)
    out, _ = helper.communicate(timeout=120)
    # Streams past the header-list limit are reset; connections whose streams keep doing it are sent away.
    assert json.loads(out) == [11] * 10  # GOAWAY ENHANCE_YOUR_CALM
    mem.check()
    assert fresh_curl(w, "--http2") == "404"
    stop(w.m)


@pytest.mark.parametrize("length", [100, 100000])
def test_stalled_http2_streams(start_master, files, length):
    # Small bodies are read before the handler runs, so their streams hold no unit of the budget; larger
    # ones hold at most their address's share of it.
    w = tls_worker(start_master, files, max_sockets=50)
    cookie = session_cookie(w)
    mem = Memory(w.pid)
    helper = client(w, "stalled_streams(%d, 20, %d, %r)" % (TLS_PORT, length, cookie))
    try:
        assert helper.stdout.readline().strip() == "open"
        for proto in ("--http1.1", "--http2"):
            assert fresh_curl(w, proto) == "404", proto
        assert helper.poll() is None  # the attack still holds
        mem.check()
    finally:
        helper.stdin.close()
        helper.wait(60)
    stop(w.m)


def test_slow_tls_handshakes_at_the_connection_ceiling(start_master, files):
    w = tls_worker(start_master, files, max_sockets=20)
    assert w.m.wait_health("0:0") == "0:0"
    helper = client(w, "slow_handshakes(%d, 20)" % TLS_PORT)
    try:
        assert helper.stdout.readline().strip() == "open"
        assert w.m.wait_health("20:0") == "20:0"
        # A fresh client takes the place of a handshake that never ends.
        assert fresh_curl(w, "--http2") == "404"
    finally:
        helper.stdin.close()
    assert len(json.loads(helper.stdout.readline())) == 1
    helper.wait(60)
    stop(w.m)


# ---- services ----

def test_long_mail_links(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns)
    b = mail.browser("10.34.0.1")
    assert mail.portal(b, lang="en")[0] == 302  # a real link
    mem = Memory(mail.w.pid)
    link = "/mailportal?url_lang=en&ztp=" + "A" * 1000000
    for i in range(80):  # each from a new session
        b = mail.browser("10.34.0.2")
        status, _, _ = b.send(link, "GET")
        assert status == 400
    mem.check()
    mail.m.wait_written("[mail] url too long")
    b = mail.browser("10.34.0.3")
    assert mail.portal(b, lang="en", value=ztp() + "A" * (8000 - len(ztp())))[0] == 302  # within 8 KiB
    stop(mail.m)


def test_session_flood_leaves_room_to_log_in(start_master, files):
    w = login_worker(start_master, files)
    mem = Memory(w.pid)
    fe = FrontEnd(w.root)

    def flood():
        # 7 addresses x 64 visitors without a cookie (pipelined on one connection per address).
        for a in range(7):
            s = fe.connect(ip="10.35.0.%d" % (a + 1), port=35000 + a)
            f = s.makefile("rb")
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: dev\r\n\r\n" * 64)
            for status, names in answers(f, 64):
                assert status != 503 and "set-cookie" in names
            f.close()
            s.close()

    flood()
    visitor = Browser(w, ip="10.35.1.1")
    status, _, _ = visitor.send("/login.html", "GET")
    assert status != 503 and visitor.cookie
    flood()  # renewed: the visitor's session stays
    status, answer = visitor.login()
    assert status == 200 and answer["code"] == "", answer
    mem.check()
    stop(w.m)


# ---- a flood of new visitors over both protocols ----

FLOOD_ADDRESSES = 8
FLOOD_STREAMS = 32  # the streams an HTTP/2 connection may run at once
FLOOD_H2 = 6 * FLOOD_STREAMS  # requests per address over HTTP/2
FLOOD_PIPELINED = 64  # and over HTTP/1.1
# What the flood may add to the worker's threads: the sessions it ends are announced on one task (a
# thread each would be dozens), and its requests may hand a few handlers off (those busy 20 ms), many
# more of them where everything runs slower.
FLOOD_THREADS = 100 if EMULATED or SANITIZED else 8


def tls_front_end(fe, ip, port, alpn, handshake=None):
    """A TLS connection through the front end (the worker's socket) from ip, offering one protocol; handshake: how
    long its handshake may take (the front end's connection time-out when None)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = fe.connect(ip=ip, port=port)
    if handshake:
        raw.settimeout(handshake)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.settimeout(ceiling(60))
    assert s.selected_alpn_protocol() == alpn
    return s


def thread_names(pid):
    """How many of the worker's threads bear each name (a parked thread keeps its last task's)."""
    names = collections.Counter()
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names[f.read().strip()] += 1
        except OSError:  # ended meanwhile
            pass
    return dict(names)


# A visitor's connection is bound to the session of its last request; when that session ends (the
# flood's other visitors end it to make room), the connection is closed. The visitors below ask again
# on a new connection what was not answered.
FLOOD_PORTS = itertools.count(36100)


def h2_visitors(fe, ip, n, streams=FLOOD_STREAMS):
    """n requests without a cookie over HTTP/2, streams at once on a connection: the first byte of each
    answer's head."""
    fields = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/login.html"), (b":authority", b"dev")]
    head = b"".join(hpack_literal(k, v) for k, v in fields)
    got, deadline = [], time.time() + ceiling(120)
    while len(got) < n and time.time() < deadline:
        s = tls_front_end(fe, ip, next(FLOOD_PORTS), "h2")
        buf, stream = b"", 1
        try:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
            while len(got) < n:
                ids = range(stream, stream + 2 * min(streams, n - len(got)), 2)
                s.sendall(b"".join(frame(1, 0x5, i, head) for i in ids))  # END_STREAM|END_HEADERS
                stream, waiting = ids[-1] + 2, set(ids)
                while waiting:
                    while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
                        data = s.recv(65536)
                        if not data:
                            raise ConnectionError("closed")
                        buf += data
                    size, kind, flags, sid = int.from_bytes(buf[:3], "big"), buf[3], buf[4], int.from_bytes(buf[5:9], "big")
                    payload, buf = buf[9:9 + size], buf[9 + size:]
                    if kind == 4 and not flags & 1:
                        s.sendall(frame(4, 1, 0))
                    elif kind == 7:
                        raise ConnectionError("GOAWAY")
                    elif kind == 1 and sid in waiting:
                        got.append(payload[:1])  # an indexed :status (0x8d: 404)
                    if (kind in (0, 1) and flags & 1) or kind == 3:
                        waiting.discard(sid)
        except (ConnectionError, OSError):  # ssl.SSLError among them
            pass
        s.close()
    assert len(got) == n, "%d answers" % len(got)
    return got


def h1_visitors(fe, ip, n):
    """n requests without a cookie pipelined on HTTP/1.1: their answers."""
    got, deadline = [], time.time() + ceiling(120)
    while len(got) < n and time.time() < deadline:
        s = tls_front_end(fe, ip, next(FLOOD_PORTS), "http/1.1")
        f = s.makefile("rb")
        try:
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: dev\r\n\r\n" * (n - len(got)))
            while len(got) < n:
                got += answers(f, 1)
        except (IndexError, OSError):  # closed
            pass
        f.close()
        s.close()
    assert len(got) == n, "%d answers" % len(got)
    return got


def test_session_flood_ends_old_sessions_on_few_threads(start_master, files):
    """New visitors from several addresses over HTTP/1.1 and HTTP/2 (TLS through the front end), far
    beyond the store's room for sessions not logged in: each new one ends an old one, and those ends are
    announced without a thread each."""
    cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    conf = isolated.web_conf(listen={"EnableTLS": True, "ReadHeaderTimeOut": 600, "IdleTimeout": 600},
                             http={"Addr": "/tmp/web_server.sock", "TLSCertFile": cert, "TLSKeyFile": key},
                             session={"SessionMaxNum": 8})
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    fe = FrontEnd(w.root)
    # The first requests' one-time costs are not the flood's (two visitors each: no session ends yet).
    assert [a[0] for a in h1_visitors(fe, "10.36.0.1", 2)] == [404, 404]
    assert h2_visitors(fe, "10.36.0.1", 2) == [b"\x8d"] * 2
    assert w.m.wait_health("0:0") == "0:0"
    base = threads(w.pid)
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], threads(w.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    results, errors = {}, []

    def visit(kind, a):
        try:
            ip = "10.36.1.%d" % (a + 1)
            results[(kind, a)] = h1_visitors(fe, ip, FLOOD_PIPELINED) if kind == "h1" else h2_visitors(fe, ip, FLOOD_H2)
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append("%s from address %d: %r" % (kind, a, e))

    clients = [threading.Thread(target=visit, args=(kind, a)) for a in range(FLOOD_ADDRESSES) for kind in ("h1", "h2")]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    # Every end was made (and its announcement handed on) before its request was answered.
    done.set()
    sampler.join()
    peak[0] = max(peak[0], threads(w.pid))
    assert not errors, errors
    for (kind, a), got in results.items():
        if kind == "h1":
            assert [status for status, _ in got] == [404] * FLOOD_PIPELINED
            assert all("set-cookie" in names for _, names in got)
        else:
            assert got == [b"\x8d"] * FLOOD_H2
    print("worker threads: %d before the flood, %d at the most" % (base, peak[0]))
    assert peak[0] - base <= FLOOD_THREADS, (base, peak[0], thread_names(w.pid))
    stop(w.m)


def test_command_line_answer_is_bounded(rig):
    r = rig(gateway=False)
    a = r.admin()
    mem = Memory(r.h.pid)
    # Past 30 MiB the answer is refused with the channel's size error; nothing of it stays.
    assert post(a, form("display output %d" % (32 * MIB))) == (572, errno_json("7017", "over chunked total size"))
    mem.check()
    # Within it, the answer is cleaned and cut in one buffer.
    n = 20 * MIB
    status, body = post(a, form("display output %d" % n))
    assert status == 200 and body == b"1\r\n" + b"display output %d\r\n" % n + output(n) + b"<sim>"
    mem.check()
