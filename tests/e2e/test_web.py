"""The web server over the Unix socket, seen through a front-end client that binds its peer name.

The worker runs in its own mount namespace with a tmpfs over /tmp, so its fixed socket path
/tmp/web_server.sock is private to the test; the client enters that namespace through
/proc/<pid>/root of the worker.
"""
import os
import re
import shutil
import socket
import stat
import time

import pytest

import isolated
from ceiling import ceiling

UNSHARE = isolated.wrap()


def have_unshare():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


pytestmark = pytest.mark.skipif(not have_unshare(), reason="needs root and unshare")


class FrontEnd:
    """Connects to the worker's socket under a peer name '<dir>/<ip>#<port>#<vpn>#<devip>#<devport>'."""

    def __init__(self, root):
        self.root = root  # /proc/<pid>/root of the worker
        self.sock_path = root + "/tmp/web_server.sock"
        self.dir = root + "/tmp/fe"
        os.makedirs(self.dir, exist_ok=True)

    def connect(self, ip="10.1.1.1", port=50000, vpn=0, devip="192.168.0.1", devport=443):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        name = "%s/%s#%d#%d#%s#%d" % (self.dir, ip, port, vpn, devip, devport)
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass
        s.bind(name)
        s.settimeout(10)
        # A local socket whose backlog is full refuses at once (EAGAIN) instead of waiting: the worker
        # may be slow to accept on a loaded machine, so the attempt is repeated for a while.
        deadline = time.time() + ceiling(30)
        while True:
            try:
                s.connect(self.sock_path)
                return s
            except BlockingIOError:
                if time.time() > deadline:
                    raise
                time.sleep(0.01)


def request(s, path="/", method="GET", headers=None, body=b""):
    """One request on s: Host "dev" and a Referer of the same host unless headers say otherwise (a value
    None leaves the header out)."""
    h = {"Host": "dev", "Referer": "http://dev/"}
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    if body:
        h["Content-Length"] = str(len(body))
    text = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
    s.sendall(text.encode() + body)
    return read_answer(s)


def read_head(s):
    """(status, headers by lower-case name, bytes read after the head), or None when the peer closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return status, hdrs, rest


def read_answer(s):
    got = read_head(s)
    if got is None:
        return None
    status, hdrs, rest = got
    n = int(hdrs.get("content-length", ["0"])[0])
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, hdrs, rest[:n]


def closed_by_peer(s, timeout=5.0):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def start(start_master, umask=None):
    old = os.umask(umask) if umask is not None else None
    try:
        m = start_master(worker_args=["-config="], wrap=UNSHARE)
    finally:
        if old is not None:
            os.umask(old)
    m.wait_control(lambda c: c["Msg"] == "Capset")
    pid = isolated.worker_pid(m)
    fe = FrontEnd("/proc/%d/root" % pid)
    deadline = time.time() + ceiling(10)
    while not os.path.exists(fe.sock_path) and time.time() < deadline:
        time.sleep(0.02)
    return m, fe


def test_socket_answers_with_session_cookie_and_records_connections(start_master):
    m, fe = start(start_master, umask=0o027)
    # The socket has the mode the worker's umask gives: only its user (and group) may connect.
    assert stat.S_IMODE(os.stat(fe.sock_path).st_mode) == 0o750
    s = fe.connect()
    status, hdrs, body = request(s, "/no/such/route")
    assert status == 404
    cookie = hdrs["set-cookie"][0]
    assert re.match(r"SESSIONID=[A-Za-z0-9]{32}; Path=/; HttpOnly; Secure; SameSite=Strict$", cookie), cookie
    # The open connection is one record; the health answer's first number counts it.
    assert m.health().startswith("1:")
    # Keep-alive: a second request on the same connection with the cookie keeps the session.
    sid = cookie.split(";")[0]
    status, hdrs, _ = request(s, "/no/such/route", headers={"Cookie": sid})
    assert status == 404 and "set-cookie" not in hdrs
    s.close()
    assert m.wait_health("0:0", timeout=5) == "0:0"
    m.send("0001")
    assert m.wait_exit() == 0


def test_201_connections_from_one_address_close_the_last(start_master):
    m, fe = start(start_master)
    conns = [fe.connect(ip="10.2.2.2", port=20000 + i) for i in range(200)]
    # Each connection is recorded on its own task: wait until all 200 are.
    assert m.wait_health("200:0") == "200:0"
    last = fe.connect(ip="10.2.2.2", port=30000)
    assert closed_by_peer(last)
    assert m.wait_log("ip 10.2.2.2 beyond limit, close the socket")["Level"] == "Error"
    # The 200 others still answer.
    assert request(conns[0], "/x")[0] == 404
    # Another address is not affected.
    other = fe.connect(ip="10.3.3.3")
    assert request(other, "/x")[0] == 404
    for c in conns:
        c.close()
    m.send("0001")
    assert m.wait_exit() == 0


def test_33_connections_of_one_session_before_login_close_them_all(start_master):
    m, fe = start(start_master)
    first = fe.connect(ip="10.4.4.4", port=40000)
    status, hdrs, _ = request(first, "/x")
    sid = hdrs["set-cookie"][0].split(";")[0]
    conns = [first]
    for i in range(1, 33):
        c = fe.connect(ip="10.4.4.4", port=40000 + i)
        assert request(c, "/x", headers={"Cookie": sid})[0] == 404
        conns.append(c)
    # The session's lifetime is now 0: the next ageing pass ends it and its connections are shut.
    for c in conns:
        assert closed_by_peer(c, timeout=15)
    # A request with the old cookie gets a new session.
    c = fe.connect(ip="10.4.4.4", port=41000)
    status, hdrs, _ = request(c, "/x", headers={"Cookie": sid})
    assert "set-cookie" in hdrs and hdrs["set-cookie"][0].split(";")[0] != sid
    m.send("0001")
    assert m.wait_exit() == 0


def test_master_close_stops_the_listener_and_exits_0(start_master):
    m, fe = start(start_master)
    idle = fe.connect()
    assert request(idle, "/x")[0] == 404
    m.send("0001")
    assert m.wait_exit() == 0
    assert closed_by_peer(idle)
