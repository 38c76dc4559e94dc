"""Readers that never read: clients without an account ask for a large static page and take none of it,
through the front end's Unix socket and over the TLS listener (HTTP/1.1). Their answers wait for them
holding no thread and no more than a small buffer each: the worker's resident memory grows by less than
64 MiB and its thread count by a few dozen at most, a fresh client from another address is answered in
time throughout, the stalled connections are closed after the idle time-out, and the worker's memory is
back near its idle size soon after. A client that reads gets the page byte for byte."""
import hashlib
import os
import select
import socket
import ssl
import subprocess
import sys
import threading

import pytest

import isolated
from ceiling import ceiling, eventually
from master import EMULATED, SANITIZED
from test_connection_core import files, raise_own_file_limit  # noqa: F401 (files: a fixture)
from test_hostile_clients import MIB, Memory, back_to_idle, fresh_curl, fresh_get, stop
from test_web import FrontEnd, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PAGE = 4 * MIB
CONNS = 400
ADDRESSES = 4
# Short enough for the test to see the stalled connections closed, long enough for its checks to run
# while the attack holds.
IDLE = 10
TLS_PORT = 8443
# What the attack may add to the worker's threads: a stalled answer holds none (one each would be
# hundreds), but the burst of requests may hand a few handlers off (those busy 20 ms), more of them
# where everything runs slower.
THREADS = 100 if EMULATED or SANITIZED else 40


def page(n):
    """The big page's bytes: varied, so that a byte out of place shows."""
    block = hashlib.sha256(b"page").digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


def page_worker(start_master, files, tls=False, idle=IDLE):
    """The worker with the static page service over a directory holding login.html and a 4 MiB big.html,
    and a short idle time-out (unless given); over TLS only with tls."""
    static = os.path.join(files, "static")
    os.makedirs(static)
    with open(os.path.join(static, "login.html"), "wb") as f:
        f.write(b"<html>login</html>")
    with open(os.path.join(static, "big.html"), "wb") as f:
        f.write(page(PAGE))
    listen = {"ReadHeaderTimeOut": 600, "IdleTimeout": idle}
    http = None
    if tls:
        cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True,
                       capture_output=True)
        listen.update({"EnableOverUDS": False})
        http = {"Addr": "127.0.0.1", "Port": TLS_PORT, "TLSCertFile": cert, "TLSKeyFile": key}
    conf = isolated.web_conf(listen=listen, http=http)
    # The pages are open before a login and need neither Referer nor token, as on the device.
    conf["ServiceConf"] = {"StaticFileService": {"StaticDir": static, "StaticFileList": ["/*"]},
                           "SecurityService": {"ReferCheckExceptUrl": ["^/"], "TokenCheckExceptUrl": ["^/"]},
                           "AdminAuthService": {"UnLoginURL": ["/*"]}}
    conf["Active"] = ["StaticFileService"]
    w = isolated.start(start_master, conf, files)
    if tls:
        w.wait_listening(TLS_PORT)
        assert fresh_curl(w, "--http1.1") == "200"  # the first request's one-time costs are not the attack's
    else:
        w.wait_socket()
        assert fresh_get(FrontEnd(w.root), "10.99.0.1") == 200
    assert w.m.wait_health("0:0") == "0:0"
    return w


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name):
                return int(line.split()[1])
    raise AssertionError("no " + name)


class ThreadPeak:
    """The worker's thread count before, and its highest since (sampled until stopped)."""

    def __init__(self, pid):
        self.pid = pid
        self.base = self.peak = status_field(pid, "Threads:")
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, status_field(self.pid, "Threads:"))
            except OSError:
                return

    def check(self, most=THREADS):
        self._stop.set()
        self._t.join()
        print("worker threads: %d before, %d at the peak" % (self.base, self.peak))
        assert self.peak - self.base <= most, (self.base, self.peak)


GET_BIG = b"GET /big.html HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\n\r\n"


def test_readers_that_never_read(start_master, files):
    assert raise_own_file_limit(CONNS + 100)
    w = page_worker(start_master, files)
    fe = FrontEnd(w.root)
    # A reader that reads gets every byte.
    s = fe.connect(ip="10.40.0.1", port=40000)
    s.settimeout(60)
    status, hdrs, body = request(s, "/big.html")
    assert (status, hdrs["content-length"], body == page(PAGE)) == (200, [str(PAGE)], True)
    s.close()
    mem = Memory(w.pid)
    threads = ThreadPeak(w.pid)
    socks = []
    for i in range(CONNS):
        s = fe.connect(ip="10.41.0.%d" % (i % ADDRESSES + 1), port=41000 + i)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(GET_BIG)
        socks.append(s)
        if i % 100 == 99:
            assert fresh_get(fe, "10.42.0.1") == 200
    # Every answer has begun (its head is there to read); the worker holds the rest.
    eventually(lambda: all(readable(s) for s in socks), timeout=60, what=lambda: "%d answers begun" % sum(map(readable, socks)))
    assert fresh_get(fe, "10.42.0.1") == 200
    threads.check()
    mem.check()
    # The worker closes them after the idle time-out; each got the start of the page.
    assert w.m.wait_health("0:0", timeout=IDLE + 60) == "0:0"
    for s in socks[:: CONNS // 8]:
        got = drain(s)
        assert got.startswith(b"HTTP/1.1 200 OK\r\n")
        assert page(PAGE).startswith(got.partition(b"\r\n\r\n")[2])
    for s in socks:
        s.close()
    mem.check()
    back_to_idle(mem)
    stop(w.m)


def readable(s):
    return bool(select.select([s], [], [], 0)[0])


def drain(s):
    """What s holds until its end."""
    s.settimeout(ceiling(30))
    got = b""
    while True:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, ssl.SSLError):
            return got
        if not chunk:
            return got
        got += chunk


# ---- over TLS ----

def stalled_tls_readers(port, conns, begun=False, drained=8):
    """conns TLS connections (HTTP/1.1) from four addresses, each with a 4 KiB receive buffer, that ask for
    the big page and read nothing; prints "open" once every request is sent (with begun, once every answer
    has begun or its connection ended, and how many answers begin with 200), holds them until its input
    ends, then prints how many of `drained` of them carried the start of the page before their end."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    socks = []
    for i in range(conns):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.bind(("127.0.0.%d" % (3 + i % ADDRESSES), 0))
        raw.settimeout(60)
        raw.connect(("127.0.0.1", port))
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        assert s.selected_alpn_protocol() == "http/1.1"
        s.sendall(GET_BIG.replace(b"http://", b"https://"))
        socks.append(s)
    if begun:
        eventually(lambda: all(readable(s) for s in socks), timeout=60)
        print("open", sum(s.recv(17) == b"HTTP/1.1 200 OK\r\n" for s in socks), flush=True)
    else:
        print("open", flush=True)
    sys.stdin.read()
    whole = page(PAGE)
    began = 0
    for s in socks[:: conns // drained] if drained else []:
        got = drain(s)
        began += got.startswith(b"HTTP/1.1 200 OK\r\n") and whole.startswith(got.partition(b"\r\n\r\n")[2])
    for s in socks:
        s.close()
    print(began, flush=True)


def client(w, call):
    """Runs call (a function of this module, with its arguments) in the worker's network namespace."""
    script = "import sys; sys.path.insert(0, %r); import test_hostile_readers as t; t.%s" % (os.path.dirname(__file__), call)
    return subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_tls_readers_that_never_read(start_master, files):
    w = page_worker(start_master, files, tls=True)
    # A reader that reads gets every byte.
    out = os.path.join(files, "got.html")
    r = w.run(["curl", "-k", "-s", "--http1.1", "-o", out, "-w", "%{http_code}", "--interface", "127.0.0.2",
               "https://127.0.0.1:%d/big.html" % TLS_PORT], timeout=ceiling(60))
    assert r.stdout == b"200"
    with open(out, "rb") as f:
        assert f.read() == page(PAGE)
    mem = Memory(w.pid)
    threads = ThreadPeak(w.pid)
    helper = client(w, "stalled_tls_readers(%d, %d)" % (TLS_PORT, CONNS))
    try:
        assert helper.stdout.readline().strip() == "open"
        assert fresh_curl(w, "--http1.1") == "200"
        threads.check()
        mem.check()
        # The worker closes them after the idle time-out.
        assert w.m.wait_health("0:0", timeout=IDLE + 60) == "0:0"
    finally:
        helper.stdin.close()
    assert int(helper.stdout.readline()) == 8
    helper.wait(ceiling(60))
    mem.check()
    back_to_idle(mem)
    stop(w.m)
