"""HTTP/2 over the TLS listener: ALPN "h2" reaches the router; HTTP/1.1 clients share the listener.

The worker listens on a TCP port of its network namespace with a self-signed certificate made at test
time; the clients run in that namespace.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

import isolated
from ceiling import ceiling

CURL = shutil.which("curl")
NGHTTP = shutil.which("nghttp")
H2LOAD = shutil.which("h2load")
OPENSSL = shutil.which("openssl")

pytestmark = pytest.mark.skipif(not (CURL and OPENSSL), reason="needs curl and openssl")

COOKIE = re.compile(r"SESSIONID=[A-Za-z0-9]{32}; Path=/; HttpOnly; Secure; SameSite=Strict$")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_tls_worker(start_master, tmp_path, idle=30):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    port = free_port()
    conf = {"WebConf": {"ListenConf": {"EnableOverUDS": "Off", "IdleTimeout": idle,
                                       "HTTPConf": {"Addr": "127.0.0.1", "Port": port,
                                                    "TLSCertFile": cert, "TLSKeyFile": key}}},
            "ServiceConf": {}, "Active": []}
    path = str(tmp_path / "worker.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    m = start_master(worker_args=["-config=" + path])
    isolated.Worker(m, isolated.worker_pid(m)).wait_listening(port, timeout=15)
    # The listener serves from the moment it listens; the application runs (and takes "0001") once the
    # listener's first second has passed.
    m.wait_control(lambda c: c["Msg"] == "Capset")
    return m, "https://127.0.0.1:%d" % port


def curl(m, *args):
    r = m.run([CURL, "-k", "-s", "-S", "-D", "-", "-o", "/dev/null", "--max-time", "10"] + list(args),
              capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    heads = [h for h in r.stdout.replace("\r\n", "\n").split("\n\n") if h.strip()]
    lines = heads[-1].split("\n")
    hdrs = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return lines[0], hdrs


def test_h2_and_http11_on_one_listener_reach_the_router(start_master, tmp_path):
    m, base = start_tls_worker(start_master, tmp_path)
    status, hdrs = curl(m, "--http2", base + "/no/such/route")
    assert status.startswith("HTTP/2 404"), status
    assert COOKIE.match(hdrs["set-cookie"][0]), hdrs
    # A client that only speaks HTTP/1.1 is served on the same listener, by the same router: the
    # answers carry the same fields apart from the framing, the time of the answer among them.
    status1, hdrs1 = curl(m, "--http1.1", base + "/no/such/route")
    assert status1.startswith("HTTP/1.1 404"), status1
    assert COOKIE.match(hdrs1["set-cookie"][0])
    framing = {"content-length", "connection"}
    assert set(hdrs) - framing == set(hdrs1) - framing
    assert "date" in hdrs
    # Each TLS session was one connection record, gone once it closed.
    assert m.wait_health("0:0") == "0:0"
    m.send("0001")
    assert m.wait_exit() == 0


@pytest.mark.skipif(not NGHTTP, reason="needs nghttp")
def test_concurrent_streams_on_one_connection_are_all_answered(start_master, tmp_path):
    m, base = start_tls_worker(start_master, tmp_path)
    uris = [base + "/stream/%d" % i for i in range(8)]
    r = m.run([NGHTTP, "-n", "-v", "-m", "1"] + uris, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr
    out = r.stdout
    # Eight requests went out on one connection (one preface) and every stream got its answer.
    assert out.count("PRI * HTTP/2.0") <= 1
    sent = set(re.findall(r"send HEADERS frame <length=\d+, flags=0x\w+, stream_id=(\d+)>", out))
    answered = re.findall(r"recv \(stream_id=(\d+)\) :status: (\d+)", out)
    assert len(sent) == 8, out[-3000:]
    assert {s for s, _ in answered} == sent
    assert all(code == "404" for _, code in answered)
    # The session cookie of every stream names a session of its own (no cookie was sent).
    cookies = re.findall(r"recv \(stream_id=\d+\) set-cookie: (SESSIONID=\w+)", out)
    assert len(cookies) == 8 and len(set(cookies)) == 8
    assert m.wait_health("0:0") == "0:0"
    m.send("0001")
    assert m.wait_exit() == 0


@pytest.mark.skipif(not H2LOAD, reason="needs h2load")
def test_h2load_many_streams_on_one_connection(start_master, tmp_path):
    m, base = start_tls_worker(start_master, tmp_path)
    r = m.run([H2LOAD, "-n", "200", "-c", "2", "-m", "10", base + "/x"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Application protocol: h2" in r.stdout, r.stdout
    # h2load counts the router's 404 answers as "failed"; none may be missing or broken.
    assert re.search(r"requests: 200 total, 200 started, 200 done, \d+ succeeded, \d+ failed, 0 errored, 0 timeout",
                     r.stdout), r.stdout + m.written()[-6000:]
    assert re.search(r"status codes: 0 2xx, 0 3xx, 200 4xx, 0 5xx", r.stdout), r.stdout
    # Closing the master ends the worker while nothing is open.
    m.send("0001")
    assert m.wait_exit() == 0


# A client of one HTTP/2 connection, run in the worker's network namespace: a GET on stream 1, then, once
# told on its input, on stream 3; it prints whether each stream ended with an answer.
ONE_CONNECTION = r'''
import sys
sys.path.insert(0, %r)
from test_connection_core import frame, hpack_literal, tls_connect

s = tls_connect(%d, "h2")
s.settimeout(%r)
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
buf = b""


def get(stream):
    global buf
    block = b"".join(hpack_literal(n, v) for n, v in [(b":method", b"GET"), (b":scheme", b"https"),
                                                      (b":path", b"/x"), (b":authority", b"dev")])
    s.sendall(frame(1, 0x5, stream, block))
    while True:
        while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
            chunk = s.recv(65536)
            if not chunk:
                return "ended"
            buf += chunk
        n, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
        sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
        buf = buf[9 + n:]
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 7:
            return "goaway"
        elif sid == stream and kind in (0, 1) and flags & 1:
            return "answered"


print(get(1), flush=True)
sys.stdin.readline()
print(get(3), flush=True)
'''


def test_a_sessions_end_leaves_the_http2_connection_to_its_other_streams(start_master, tmp_path):
    """Sessions not logged in from one address beyond 64 end the oldest. An HTTP/2 connection carries the
    streams of any session: the end of the session of its first request must not end the connection."""
    m, base = start_tls_worker(start_master, tmp_path)
    port = int(base.rsplit(":", 1)[1])
    helper = subprocess.Popen((m.netns.enter() if m.netns else []) + ["/usr/bin/python3", "-c", ONE_CONNECTION % (
        os.path.dirname(__file__), port, ceiling(30))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert helper.stdout.readline().strip() == "answered"  # a session for the connection's first stream
        # 64 more sessions from the same address, on connections of their own: the first one ends.
        r = m.run([H2LOAD, "-n", "64", "-c", "1", base + "/x"], capture_output=True, text=True, timeout=ceiling(60))
        assert re.search(r"status codes: 0 2xx, 0 3xx, 64 4xx", r.stdout), r.stdout
        helper.stdin.write("\n")
        helper.stdin.flush()
        assert helper.stdout.readline().strip() == "answered"
    finally:
        helper.stdin.close()
        helper.wait(ceiling(30))
    m.send("0001")
    assert m.wait_exit() == 0


def test_an_upload_that_waits_for_leave_is_given_it_over_http2(start_master, tmp_path):
    """A client that waits for leave to send its body (Expect: 100-continue) is given it, an interim 100, over
    HTTP/2 as over HTTP/1.1: for a small body (received before its handler runs) and for a larger one (read by
    its handler). Without the 100, curl would send its body unasked once its wait had passed."""
    m, base = start_tls_worker(start_master, tmp_path)
    for size in (1000, 200000):
        body = str(tmp_path / ("body%d" % size))
        with open(body, "wb") as f:
            f.write(b"a=" + b"x" * size)
        for proto, interim in (("--http1.1", "< HTTP/1.1 100 Continue"), ("--http2", "< HTTP/2 100")):
            r = m.run([CURL, "-k", "-s", "-S", "-v", "-o", "/dev/null", "-w", "%{http_code}", proto,
                       "-H", "Expect: 100-continue", "--expect100-timeout", str(ceiling(30)),
                       "--data-binary", "@" + body, base + "/x"], capture_output=True, text=True, timeout=ceiling(90))
            assert (r.returncode, r.stdout) == (0, "404"), r.stderr
            assert any(line.startswith(interim) for line in r.stderr.splitlines()), (size, proto, r.stderr[-3000:])
    m.send("0001")
    assert m.wait_exit() == 0
