#!/usr/bin/python3
"""The worker's CPU per piece of a request body: POST /login with a 512 KiB body in 1-byte pieces against
the same body in 16 KiB pieces, over HTTP/1.1 (chunks: on the Unix socket, then over TLS) and over HTTP/2
(DATA frames, over TLS). The bodies announce no length (a chunked one cannot), so the slow-read guard,
which counts the small reads of large announced bodies only, reads them whole whatever their pieces. The
worker's CPU (user and system, from /proc/<pid>/stat) is read before and after a few requests on one
connection; prints its microseconds per piece and per KiB of body for each case. One worker listens on
its Unix socket, a second one over TLS (the TLS clients run in its network namespace).

    sudo bench/body_chunks_bench.py [build dir]      (its worker and simulators; default build/)

The workers run on the first half of the CPUs, the clients on the other half. Asserts nothing.
"""
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
E2E = os.path.join(ROOT, "tests", "e2e")
BODY = 512 * 1024
PIECES = (1, 16 * 1024)
# Requests per case: enough worker CPU for the clock ticks of /proc/<pid>/stat to be fine-grained.
ROUNDS = {1: 3, 16 * 1024: 40}
TLS_PORT = 8443
PATH = "/login"


# ---- clients ----

def chunked(piece):
    one = b"%x\r\n" % piece + b"x" * piece + b"\r\n"
    return one * (BODY // piece) + b"0\r\n\r\n"


def read_answer(s):
    """Reads one answer with a Content-Length (or none) from s; its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        assert got, "closed"
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        got = s.recv(65536)
        assert got, "closed"
        rest += got
    return int(head.split()[1])


def http1(s, piece, rounds):
    head = b"POST %s HTTP/1.1\r\nHost: dev\r\nTransfer-Encoding: chunked\r\n" \
           b"Content-Type: application/x-www-form-urlencoded\r\n\r\n" % PATH.encode()
    wire = head + chunked(piece)
    for _ in range(rounds):
        s.sendall(wire)
        read_answer(s)


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    """An HPACK literal field without indexing, with a literal name."""
    def text(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + text(name) + text(value)


class H2:
    """A minimal HTTP/2 client that sends request bodies within the peer's flow-control windows."""

    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.s.selected_alpn_protocol() == "h2"
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        self.buf = b""
        self.conn_window, self.initial = 65535, 65535
        self.windows = {}
        self.ended = set()

    def next_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            got = self.s.recv(65536)
            assert got, "closed"
            self.buf += got
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
        if kind == 4 and not flags & 1:  # SETTINGS
            for i in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[i:i + 6])
                if key == 4:
                    for k in self.windows:
                        self.windows[k] += value - self.initial
                    self.initial = value
            self.s.sendall(frame(4, 1, 0))
        elif kind == 8:  # WINDOW_UPDATE
            inc = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if sid == 0:
                self.conn_window += inc
            elif sid in self.windows:
                self.windows[sid] += inc
        elif kind in (0, 1) and flags & 1:  # END_STREAM
            self.ended.add(sid)
        elif kind == 3:  # RST_STREAM
            raise AssertionError("stream %d reset (%d)" % (sid, int.from_bytes(payload, "big")))
        elif kind == 7:
            raise AssertionError("GOAWAY")

    def post(self, sid, piece):
        fields = [(b":method", b"POST"), (b":scheme", b"https"), (b":path", PATH.encode()), (b":authority", b"dev"),
                  (b"content-type", b"application/x-www-form-urlencoded")]
        self.windows[sid] = self.initial
        self.s.sendall(frame(1, 0x4, sid, b"".join(literal(n, v) for n, v in fields)))
        one = frame(0, 0, sid, b"x" * piece)
        count = BODY // piece
        sent = 0
        while sent < count:
            room = min(self.conn_window, self.windows[sid]) // piece
            if room <= 0:
                self.next_frame()
                continue
            n = min(room, count - sent)
            last = sent + n == count
            out = one * (n - 1 if last else n) + (frame(0, 1, sid, b"x" * piece) if last else b"")
            self.s.sendall(out)
            sent += n
            self.conn_window -= n * piece
            self.windows[sid] -= n * piece
        while sid not in self.ended:
            self.next_frame()


def h2(port, piece, rounds):
    c = H2(port)
    for i in range(rounds):
        c.post(2 * i + 1, piece)
    c.s.close()


def tls_http1(port, piece, rounds):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=600), server_hostname="localhost")
    http1(s, piece, rounds)
    s.close()


# ---- the run ----

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(w, servers, pin_tree, name, run):
    """Runs each piece size's requests through run(piece, rounds) and prints the worker's CPU per piece."""
    pin_tree(w.pid, servers)
    run(PIECES[-1], 2)  # warm-up: the first requests' one-time costs
    figures = []
    for piece in PIECES:
        rounds = ROUNDS[piece]
        before = cpu_seconds(w.pid)
        run(piece, rounds)
        used = cpu_seconds(w.pid) - before
        pieces = rounds * (BODY // piece)
        figures.append("%5d-byte pieces %8.3f us/piece %8.2f us/KiB" % (
            piece, used * 1e6 / pieces, used * 1e6 / (rounds * BODY / 1024)))
    print("%-22s %s" % (name, " | ".join(figures)), flush=True)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    os.environ["WORKER_BUILD"] = build
    sys.path.insert(0, E2E)
    import isolated
    from master import Master
    from test_web import FrontEnd
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from wload_bench import CLIENTS, SERVERS, pin_tree

    os.sched_setaffinity(0, CLIENTS)
    files = tempfile.mkdtemp(prefix="body-bench-", dir="/var/tmp")
    made = []

    def start_master(*args, **kw):
        m = Master(*args, **kw)
        made.append(m)
        return m

    try:
        cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        limits = {"ReadHeaderTimeOut": 600, "IdleTimeout": 600}
        # The worker listens either on its Unix socket or over TLS: one of each, one after the other.
        w = isolated.start(start_master, isolated.web_conf(listen=limits), files)
        w.wait_socket()
        fe = FrontEnd(w.root)

        def uds(piece, rounds):
            s = fe.connect(ip="10.1.1.1", port=50000)
            s.settimeout(600)
            http1(s, piece, rounds)
            s.close()

        measure(w, SERVERS, pin_tree, "HTTP/1.1 Unix socket", uds)
        w.m.send("0001")
        w.m.wait_exit()
        tls = dict(limits, EnableOverUDS=False)
        w = isolated.start(start_master, isolated.web_conf(listen=tls, http={
            "Addr": "127.0.0.1", "Port": TLS_PORT, "TLSCertFile": cert, "TLSKeyFile": key}), files)
        w.wait_listening(TLS_PORT)

        def in_netns(call):
            def run(piece, rounds):
                script = "import sys; sys.path.insert(0, %r); import body_chunks_bench as b; b.%s(%d, %d, %d)" % (
                    os.path.dirname(os.path.abspath(__file__)), call, TLS_PORT, piece, rounds)
                cmd = ["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script]
                subprocess.run(cmd, check=True, timeout=3600)
            return run

        measure(w, SERVERS, pin_tree, "HTTP/1.1 TLS", in_netns("tls_http1"))
        measure(w, SERVERS, pin_tree, "HTTP/2 TLS", in_netns("h2"))
    finally:
        for o in reversed(made):
            o.close()
        shutil.rmtree(files, ignore_errors=True)


if __name__ == "__main__":
    main()
