"""Request bodies as clients send them. Leave to send a body (100 Continue) is never given after the final
answer: a client that waited for it learns from the answer that the connection closes, and it does. The
slow-read guard of a request without a login judges a large body by what has come, not by how it was cut,
whether the body was gathered before the handler ran or streams to it: a body whose bytes have all arrived
in tiny TLS records is read and answered, while one that really trickles in is still found out and its
connection closed unanswered."""
import json
import os
import select
import socket
import ssl
import subprocess

import pytest

import isolated
from ceiling import ceiling
from test_connection_core import files  # noqa: F401 (a fixture)
from test_hostile_clients import TLS_PORT, stop, tls_worker, uds_worker
from test_web import read_answer

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

# Bodies past the guard's large-body threshold: one gathered before its handler runs (within PostMaxMemory),
# and one past PostMaxMemory by a byte, which streams to its handler (the guard reads PostMaxMemory of it
# and the byte left is read before the next request).
LENGTH = 100000
STREAMED = 1048577


def rest_of(s):
    """Everything s receives until the peer closes (or nothing more comes for a while)."""
    got = b""
    s.settimeout(ceiling(5))
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got, True
            got += chunk
    except socket.timeout:
        return got, False
    except (ConnectionResetError, BrokenPipeError):
        return got, True


def test_no_continue_after_the_final_answer(start_master, files):
    w, fe = uds_worker(start_master, files)
    expect = "Expect: 100-continue\r\nContent-Length: %d\r\n\r\n"
    # A method the router answers itself (405), without reading the body (one that streams to its handler:
    # a body gathered before the handler runs is invited at once).
    s = fe.connect(ip="10.40.0.1", port=40000)
    s.settimeout(ceiling(10))
    s.sendall(("PUT /login.html HTTP/1.1\r\nHost: dev\r\n" + expect % STREAMED).encode())
    data, closed = rest_of(s)
    head, _, after = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    assert lines[0].startswith("HTTP/1.1 405 "), data
    # Nothing after the answer (its body is empty) but the connection's end.
    assert (after[int(fields.get("content-length", "0")):], closed) == (b"", True)
    assert fields.get("connection") == "close"
    s.close()
    # A body that is read (by the guard of a request without a login) is invited before the answer, and
    # the connection serves the next request.
    s = fe.connect(ip="10.40.0.1", port=40001)
    s.settimeout(ceiling(10))
    s.sendall(("POST /login.html HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\n" + expect % LENGTH).encode())
    cont = b""
    while b"\r\n\r\n" not in cont:
        chunk = s.recv(1)
        assert chunk, cont
        cont += chunk
    assert cont == b"HTTP/1.1 100 Continue\r\n\r\n"
    s.sendall(b"a=" + b"b" * (LENGTH - 2))
    status, hdrs, _ = read_answer(s)
    assert status != 100 and "close" not in hdrs.get("connection", [])
    s.sendall(b"GET /login.html HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\n\r\n")
    assert read_answer(s) is not None
    s.close()
    stop(w.m)


# ---- clients (run in the worker's network namespace) ----

def tls_http1(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=ceiling(60), source_address=("127.0.0.3", 0))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def head(path, length):
    return b"POST %s HTTP/1.1\r\nHost: dev\r\nContent-Length: %d\r\n\r\n" % (path.encode(), length)


def tiny_records(port, length):
    """The whole body in TLS records of 40 bytes, written at once (the socket corked meanwhile). Prints the
    answer's status, or null when the connection ended unanswered."""
    s = tls_http1(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    s.sendall(head("/tiny", length))
    try:
        for at in range(0, length, 40):
            s.sendall(b"r" * min(40, length - at))  # one record each
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        got = read_answer(s)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        got = None  # closed
    print(json.dumps(got and got[0]), flush=True)


def trickle(port, pause, length):
    """A body sent 20 bytes at a time, a pause between them. Prints how many pieces went out before the
    worker closed the connection, and whatever it sent back (null: it never closed)."""
    s = tls_http1(port)
    s.sendall(head("/trickle", length))
    s.setblocking(False)
    for n in range(1, 60):
        try:
            s.sendall(b"t" * 20)
        except (BrokenPipeError, ConnectionResetError):
            print(json.dumps([n - 1, ""]), flush=True)  # closed meanwhile
            return
        if not select.select([s], [], [], pause)[0]:
            continue
        try:
            back = s.recv(65536)
        except ssl.SSLWantReadError:
            continue  # a record of the handshake's end (a session ticket), not of the answer
        except (ConnectionResetError, ssl.SSLError):
            back = b""
        print(json.dumps([n, back.decode("latin-1")]), flush=True)
        return
    print(json.dumps(None), flush=True)


def client(w, call):
    script = "import sys; sys.path.insert(0, %r); import test_request_bodies as t; t.%s" % (os.path.dirname(__file__), call)
    r = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script],
                       capture_output=True, text=True, timeout=ceiling(120))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("length", [LENGTH, STREAMED], ids=["gathered", "streamed"])
def test_the_slow_read_guard_judges_what_has_come_not_its_pieces(start_master, files, length):
    w = tls_worker(start_master, files)
    # Answered (no route: 404) although every read of the body found only tiny records.
    assert client(w, "tiny_records(%d, %d)" % (TLS_PORT, length)) == 404
    # Ten reads in a row of fewer than 50 bytes of a large body are a slow attack: the connection is closed
    # unanswered, with no byte sent back.
    got = client(w, "trickle(%d, %r, %d)" % (TLS_PORT, 0.05 * ceiling(1), length))
    assert got is not None, "never closed"
    pieces, back = got
    assert back == ""
    print("closed after %d pieces" % pieces)
    assert pieces >= 10, pieces
    stop(w.m)
