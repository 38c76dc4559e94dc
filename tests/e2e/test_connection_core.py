"""The connection core seen from outside: many idle connections on few threads, the per-address limit
applied in accept order, and stalled HTTP/2 streams that hold no more than the handler budget."""
import os
import resource
import select
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest

import isolated
from test_web import FrontEnd, closed_by_peer, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def raise_own_file_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= n


def test_10000_idle_connections_are_held_by_a_few_threads(start_master, files):
    if not raise_own_file_limit(10500):
        pytest.skip("the test's own descriptor limit cannot be raised")
    conf = isolated.web_conf(listen={"MaxSocketNum": 20000, "ReadHeaderTimeOut": 600, "IdleTimeout": 600})
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    # The worker raised its descriptor limit to the hard limit at start.
    with open("/proc/%d/limits" % w.pid) as f:
        soft, hard = [l.split()[3:5] for l in f if l.startswith("Max open files")][0]
    assert soft == hard or (hard == "unlimited" and soft == str(1 << 20)), (soft, hard)
    fe = FrontEnd(w.root)
    conns = []
    try:
        # 50 client addresses of 200 connections each: the per-address limit is never reached.
        for i in range(10000):
            conns.append(fe.connect(ip="10.20.%d.%d" % (i // 200 // 250, i // 200 % 250 + 1), port=10000 + i))
        assert w.m.wait_health("10000:0") == "10000:0"
        assert threads(w.pid) < 64, threads(w.pid)
        # Every one of them is still served: a request on a few of them, spread over the whole range.
        for c in conns[::2000]:
            assert request(c, "/x")[0] == 404
        assert threads(w.pid) < 64
    finally:
        for c in conns:
            c.close()
    assert w.m.wait_health("0:0") == "0:0"
    w.m.send("0001")
    assert w.m.wait_exit() == 0


def test_the_201st_connection_of_one_address_is_the_one_closed(start_master, files):
    w = isolated.start(start_master, isolated.web_conf(), files)
    w.wait_socket()
    fe = FrontEnd(w.root)
    for attempt in range(3):
        # Opened back to back, without waiting for the records: the limit follows the accept order.
        conns = [fe.connect(ip="10.30.0.%d" % (attempt + 1), port=20000 + i) for i in range(201)]
        last = conns[-1]
        assert closed_by_peer(last)
        readable, _, _ = select.select(conns[:-1], [], [], 0.5)
        assert readable == [], "an earlier connection was closed"
        assert w.m.wait_health("200:0") == "200:0"
        for c in conns:
            c.close()
        assert w.m.wait_health("0:0") == "0:0"
    w.m.send("0001")
    assert w.m.wait_exit() == 0


# ---- a small HTTP/2 client that opens streams and never sends their bodies ----

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    def length(n):
        if n < 127:
            return bytes([n])
        out, n = [127], n - 127
        while n >= 128:
            out.append(n % 128 + 128)
            n //= 128
        return bytes(out + [n])
    return b"\x00" + length(len(name)) + name + length(len(value)) + value


def tls_connect(port, alpn, rcvbuf=None):
    """A TLS connection to the worker's listener (its certificate not checked) offering one protocol; rcvbuf: the
    size of its socket's receive buffer (a client that takes little at a time)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.socket()
    raw.settimeout(10)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost")


class StalledClient:
    def __init__(self, port, cookie, streams):
        self.s = tls_connect(port, "h2")
        assert self.s.selected_alpn_protocol() == "h2"
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
        for i in range(streams):
            block = b"".join(hpack_literal(n, v) for n, v in [
                (b":method", b"POST"), (b":scheme", b"https"), (b":path", b"/stalled"), (b":authority", b"dev"),
                (b"content-type", b"application/x-www-form-urlencoded"), (b"content-length", b"100000"),
                (b"cookie", cookie.encode())])
            out += frame(1, 0x4, 2 * i + 1, block)  # END_HEADERS, no END_STREAM: the body never comes
        self.s.sendall(out)

    def close(self):
        self.s.close()


def start_tls_worker(start_master, files, port, **listen):
    """A worker with a TLS listener on port (a fresh self-signed certificate) and one session cookie."""
    cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    conf = isolated.web_conf(listen=dict(listen, EnableOverUDS=False),
                             http={"Addr": "127.0.0.1", "Port": port, "TLSCertFile": cert, "TLSKeyFile": key})
    w = isolated.start(start_master, conf, files)
    w.wait_listening(port)
    r = w.run(["curl", "-k", "-s", "-D", "-", "-o", "/dev/null", "https://127.0.0.1:%d/x" % port])
    cookie = [l.split(":", 1)[1].strip().split(";")[0] for l in r.stdout.decode().split("\r\n")
              if l.lower().startswith("set-cookie:")][0]
    return w, cookie


def test_stalled_http2_streams_hold_no_more_threads_than_the_budget(start_master, files):
    port = 8443
    # One session cookie for every stream.
    w, cookie = start_tls_worker(start_master, files, port, MaxSocketNum=1000)
    # The clients run in the worker's network namespace through a helper process of ours.
    script = r'''
import sys, time
sys.path.insert(0, %r)
from test_connection_core import StalledClient
clients = [StalledClient(%d, %r, 32) for _ in range(20)]
print("open", flush=True)
sys.stdin.read()
''' % (os.path.dirname(__file__), port, cookie)
    helper = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert helper.stdout.readline().strip() == "open"
        time.sleep(1)
        budget = 1000
        assert threads(w.pid) <= budget, threads(w.pid)
        # A fresh client is answered meanwhile, over HTTP/1.1 and over HTTP/2.
        for proto in ("--http1.1", "--http2"):
            r = w.run(["curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", proto,
                       "https://127.0.0.1:%d/fresh" % port])
            assert r.stdout.decode() == "404", (proto, r.stdout, r.stderr)
        assert threads(w.pid) <= budget
    finally:
        helper.stdin.close()
        helper.wait(60)  # it ends at the end of its input; generous for a loaded machine
    w.m.send("0001")
    assert w.m.wait_exit() == 0


# ---- HTTP/1.1 over TLS: requests that arrive in several TLS records at once ----

def read_answers(s, n):
    """The status codes of n answers (each with a Content-Length) read from s."""
    buf, codes = b"", []
    while len(codes) < n:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            assert chunk, "the connection ended after %d answers" % len(codes)
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        length = [int(l.split(b":", 1)[1]) for l in lines[1:] if l.lower().startswith(b"content-length:")][0]
        while len(buf) < length:
            chunk = s.recv(65536)
            assert chunk, "the connection ended in an answer's body"
            buf += chunk
        buf = buf[length:]
        codes.append(int(lines[0].split()[1]))
    return codes


class PipeliningClient:
    """Sends its requests as TLS records of their own, all before reading any answer."""
    def __init__(self, port, cookie, requests):
        self.s = tls_connect(port, "http/1.1")
        for i in range(requests):
            self.s.sendall(b"GET /p%d HTTP/1.1\r\nHost: dev\r\nCookie: %s\r\n\r\n" % (i, cookie.encode()))

    def answers(self, n):
        return read_answers(self.s, n)


def test_pipelined_requests_in_several_tls_records_are_all_answered(start_master, files):
    port = 8443
    w, cookie = start_tls_worker(start_master, files, port)
    # Several connections at once, so that they share the worker's loops; each answer comes without
    # the client sending anything more.
    script = r'''
import sys
sys.path.insert(0, %r)
from test_connection_core import PipeliningClient
clients = [PipeliningClient(%d, %r, 5) for _ in range(8)]
print(" ".join(str(c) for cl in clients for c in cl.answers(5)), flush=True)
''' % (os.path.dirname(__file__), port, cookie)
    r = w.run(["/usr/bin/python3", "-c", script], timeout=60)  # generous for a loaded machine
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == ["404"] * 40
    w.m.send("0001")
    assert w.m.wait_exit() == 0
